#pragma once
// The client messages as the proxy rewrites them on their way to the AI completion server: the
// URI mapping of the message rewriting, with the service's file-system mapping,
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
#include "proxy/service.hpp"

namespace tl::proxy {

// Fills in the client information of `initialize` params from the configuration of the client's
// region (application id, domain, version code, the "x-ide-version-code" header) and stores that
// configuration as the current one through a task on the service's executor. A failed
// configuration lookup ends the calling task through tl::panic; the lookup and the store stay in
// effect even if a later step of the rewrite fails.
void enrich_initialize_params(lsp::InitializeParams& params, Service& service, const log::Span* span);

// Rewrites one client message in place (see lsp::convert_client_message) with the service's
// file-system mapping, filling in an `initialize` request as above.
Status convert_client_message(lsp::Message& msg, const std::optional<std::string>& client_id, Service& service,
                              const log::Span* span = nullptr);

}  // namespace tl::proxy
