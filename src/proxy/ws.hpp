#pragma once
// The client side of the proxy: one JSON-RPC message per WebSocket text frame, both ways.
//
// The WebSocket library stays out of this header. A connection is shared by its read half (the
// client loop) and its write half (the writer task); it closes when both are gone. Both halves
// must be used from the connection's context, which one thread runs.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "protocol/message.hpp"

namespace tl::proxy {

class WsConnection;

// Header names lower-cased, values as received (the first of a repeated header).
using HeaderMap = std::map<std::string, std::string>;

struct ClientReader {
    std::shared_ptr<WsConnection> conn;
    std::optional<std::string> client_id;
    const log::Span* span = nullptr;
};

struct ClientWriter {
    std::shared_ptr<WsConnection> conn;
};

struct Upgraded {
    std::shared_ptr<WsConnection> conn;
    HeaderMap headers;
};

// Runs the WebSocket server handshake and keeps the upgrade request's headers. On failure the
// error comes back in its debug form.
boost::asio::awaitable<std::expected<Upgraded, std::string>> accept_websocket(boost::asio::ip::tcp::socket socket);

// The next client message, already rewritten for the server; nullopt once the connection ended.
boost::asio::awaitable<std::optional<lsp::Message>> read_client_message(ClientReader& reader);

// Sends one message as one text frame. A write that does not complete within the write bound
// fails and closes the connection, so a client that stops reading cannot hold its senders.
boost::asio::awaitable<boost::system::error_code> write_client_message(ClientWriter& writer,
                                                                       const lsp::Message& message);

// Drains the client's outbox into its connection.
boost::asio::awaitable<void> client_writer_task(ClientWriter writer, Receiver<lsp::Message> outbox,
                                                log::SpanPtr span);

// How long one WebSocket write may take (ZELKO_CLIENT_WRITE_TIMEOUT_SECS, default 30 seconds).
std::chrono::seconds client_write_timeout();

// The debug form of a WebSocket-layer error.
std::string ws_error_debug(const boost::system::error_code& ec);

}  // namespace tl::proxy
