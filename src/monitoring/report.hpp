#pragma once
// The proxy's message-log reporter: one monitoring log record per relayed message.

#include <cstddef>
#include <string_view>

#include "core/log.hpp"
#include "protocol/records.hpp"

namespace tl::monitoring {

// The event name of message-log records (27 characters).
inline constexpr std::string_view kMessageLogEventName = "zelko_aicc_loom_message_log";

// Whether messages of a client with these initialize parameters are reported (they name a
// `userId`); lets a caller skip building the text of a message that will not be reported.
[[nodiscard]] inline bool reports_for(const lsp::InitializeParams& params) { return params.user_id.has_value(); }

// Whether a message of about `size` bytes of a client with these parameters is to be reported now:
// the client is reported, and a record that size fits in the bytes in flight (see
// kMaxBytesInFlight). One that does not is dropped here, with the line such a dropped record gets,
// before its text (the debug form of a large message) is built.
[[nodiscard]] bool would_report(const lsp::InitializeParams& params, std::size_t size, const log::Span* span = nullptr);

// Reports one relayed message of a client: `type_name` is "c2p" or "p2c", `status` "success".
// A client without `userId` produces no record. Copies only what the record needs and returns at
// once; the record travels on its own. `span` is the caller's, for the lines logged meanwhile.
void report_message(const lsp::InitializeParams& params, std::string_view message, std::string_view type_name,
                    std::string_view status, const log::Span* span = nullptr);

}  // namespace tl::monitoring
