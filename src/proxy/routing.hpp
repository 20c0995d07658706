#pragma once
// The paths by which messages reach a server or a client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "protocol/message.hpp"
#include "proxy/instance.hpp"
#include "proxy/ws.hpp"

namespace tl::proxy {

// Queues a message for the instance's server, waiting while its queue is full. False when the
// server's input has closed. A "code/get_completion" request is reported on its way.
boost::asio::awaitable<bool> send_to_server(const std::shared_ptr<Instance>& instance, lsp::Message message,
                                            const log::Span* span);

// As send_to_server, for a client's loop: while it waits for room, the client's connection is
// watched, and when it ends the wait is called off (false, the message dropped) so that the loop
// can end and the client be unregistered.
boost::asio::awaitable<bool> send_to_server_from(const std::shared_ptr<Instance>& instance, lsp::Message message,
                                                 const log::Span* span, ClientReader& reader);

// As send_to_server, for a caller that holds the instance's client lock: it waits for room in the
// server queue at most `bound`, then drops the message (false) with a warning that names it. A
// server that stops reading its input then stalls only that message, not every user of the lock.
boost::asio::awaitable<bool> send_to_server_within(const std::shared_ptr<Instance>& instance, lsp::Message message,
                                                   const log::Span* span, std::chrono::milliseconds bound);

// How long a message for a server waits for room while the client lock is held
// (ZELKO_SERVER_SEND_TIMEOUT_SECS, default 30 seconds).
std::chrono::seconds locked_server_send_bound();

// Queues a message on a client's outbox, waiting while it is full. False when the client's writer
// has ended. A success response is reported on its way.
boost::asio::awaitable<bool> send_to_client(const ClientEntry& client, lsp::Message message);

// The client registered under `port` in the locked map, or null.
ClientEntry* client_by_port(ClientMap& clients, std::uint16_t port);

// Announces to the server that each of `uris` is closed, unless some client still has it open.
boost::asio::awaitable<void> close_document(const std::vector<std::string>& uris,
                                            const std::shared_ptr<Instance>& instance, ClientMap& clients,
                                            const log::Span* span);

}  // namespace tl::proxy
