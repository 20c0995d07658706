#pragma once
// Rewriting of the messages a client sends before they reach the AI completion server: document
// and folder URIs go from the client's form into the server's (see protocol/fs.hpp), and the
// `initialize` request is filled in from the configuration of the client's region, which also
// becomes the process's current configuration.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/fs.hpp"
#include "protocol/message.hpp"

namespace tl::lsp {

// Rewrites one client message in place. `client_id` is the id the connection announced (it picks
// the client's directory in multi-user mode); `ex` runs the task that stores the current AI
// configuration at `initialize`; `span` (may be null) encloses the log lines.
//
// On error the message is left unchanged, except that the elements of a result array before the
// failing one stay rewritten. A failed configuration lookup at `initialize` is not an error value:
// it ends the calling task through tl::panic.
Status convert_client_message(Message& msg, const std::optional<std::string>& client_id,
                              const boost::asio::any_io_executor& ex, const log::Span* span = nullptr);
// The same with an explicit file-system mapping in place of the process-wide one.
Status convert_client_message(Message& msg, const std::optional<std::string>& client_id,
                              const boost::asio::any_io_executor& ex, const FsConfig& fs,
                              const log::Span* span = nullptr);

// One URI text in the server's form; errors carry the context "transform uri".
Result<std::string> transform_uri(std::string_view uri, const std::optional<std::string>& client_id);
Result<std::string> transform_uri(std::string_view uri, const std::optional<std::string>& client_id,
                                  const FsConfig& fs);

// Rewrites params.textDocument.uri in place (params unchanged on error).
Status convert_text_document_uri(boost::json::value& params, const std::optional<std::string>& client_id,
                                 const FsConfig& fs, const log::Span* span = nullptr);

// Whether the params of `method` hold a text document identifier (textDocument.uri).
bool has_text_document_uri(std::string_view method);

// Whether the proxy runs for the desktop product: ZELKO_PRODUCT_TYPE is exactly "desktop". Read at
// every call.
bool is_desktop();

}  // namespace tl::lsp
