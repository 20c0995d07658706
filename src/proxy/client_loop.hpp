#pragma once
// The per-client message loop.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "protocol/message.hpp"
#include "proxy/instance.hpp"
#include "proxy/service.hpp"
#include "proxy/ws.hpp"

namespace tl::proxy {

// Rewrites a client's message into the server's form (URIs, the initialize request). A rewriting
// error leaves the message as far as it got; it is relayed all the same.
void rewrite_client_message(lsp::Message& message, const ClientReader& reader, Service& service);

// Serves one client until it disconnects, shuts down or exits, then unregisters it.
boost::asio::awaitable<void> run_client_loop(ClientReader reader, ClientEntry self, std::shared_ptr<Instance> instance,
                                             ServicePtr service, log::SpanPtr span);

}  // namespace tl::proxy
