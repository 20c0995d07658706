#pragma once
// The client messages as the proxy rewrites them on their way to the AI completion server: the
// URI mapping of the message rewriting, with the file-system mapping read from the environment,
// and the `initialize` request filled in from the configuration of the client's region, which
// also becomes the process's current configuration.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/fs.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"

namespace tl::proxy {

// Fills in the client information of `initialize` params from the configuration of the client's
// region (application id, domain, version code, the "x-ide-version-code" header) and stores that
// configuration as the current one through a task on `ex`. A failed configuration lookup ends the
// calling task through tl::panic; the lookup and the store stay in effect even if a later step of
// the rewrite fails.
void enrich_initialize_params(lsp::InitializeParams& params, const boost::asio::any_io_executor& ex,
                              const log::Span* span);

// Rewrites one client message in place (see lsp::convert_client_message), filling in an
// `initialize` request as above. `ex` runs the task that stores the current AI configuration.
Status convert_client_message(lsp::Message& msg, const std::optional<std::string>& client_id,
                              const boost::asio::any_io_executor& ex, const log::Span* span = nullptr);
// The same with an explicit file-system mapping in place of the process-wide one.
Status convert_client_message(lsp::Message& msg, const std::optional<std::string>& client_id,
                              const boost::asio::any_io_executor& ex, const lsp::FsConfig& fs,
                              const log::Span* span = nullptr);

}  // namespace tl::proxy
