#pragma once
// The client side of the proxy: one JSON-RPC message per WebSocket text frame, both ways.
//
// The WebSocket library stays out of this header. A connection is shared by its read half (the
// client loop) and its write half (the writer task); it closes when both are gone. Both halves
// must be used from the connection's context, which one thread runs.

#include <chrono>
#include <expected>
#include <functional>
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
    // Set once the client is seen to have gone while its loop waited to pass a message on: until
    // then, what it sent before it left still goes to its server.
    std::optional<std::chrono::steady_clock::time_point> forward_until;
};

struct ClientWriter {
    std::shared_ptr<WsConnection> conn;
};

struct Upgraded {
    std::shared_ptr<WsConnection> conn;
    HeaderMap headers;
};

struct UpgradeFailure {
    // The error's debug form.
    std::string debug;
    // No complete upgrade within the bound: the connection was closed.
    bool timed_out = false;
};

// How long a new connection may take for its upgrade request, and then again for its first message
// (ZELKO_CLIENT_HANDSHAKE_TIMEOUT_SECS), and how long a WebSocket write may go without the client
// taking any of it (ZELKO_CLIENT_WRITE_TIMEOUT_SECS).
struct WsBounds {
    std::chrono::seconds handshake{30};
    std::chrono::seconds write{30};
};

// Runs the WebSocket server handshake and keeps the upgrade request's headers. The upgrade must be
// done within `bounds.handshake`, or the connection is closed.
boost::asio::awaitable<std::expected<Upgraded, UpgradeFailure>> accept_websocket(boost::asio::ip::tcp::socket socket,
                                                                                 WsBounds bounds = {});

// The next client message as the client sent it; nullopt once the connection ended.
boost::asio::awaitable<std::optional<lsp::Message>> read_client_message(ClientReader& reader);

// As read_client_message, but the message must come within `bound`: past it the connection is
// closed and the result is `TimedOut`.
struct TimedOut {};
boost::asio::awaitable<std::expected<std::optional<lsp::Message>, TimedOut>> read_client_message_within(
    ClientReader& reader, std::chrono::seconds bound);

// While a client's loop is held (a command running, a full server queue), its connection is read
// on in the background: the messages are kept, in order, for the loop's next reads, and the end of
// the connection runs `on_end` (at once when the connection has already ended). Past a few
// messages, what comes is only taken as it is, now and then, up to a bound (so that a client's
// leaving behind a burst is still seen), and beyond that TCP holds it back while the socket is
// only watched for the client's leaving. `release_connection` ends the watch.
void hold_connection(ClientReader& reader, std::function<void()> on_end);
// Whether the client has ended the connection, also behind bytes it sent that are still unread, or
// the connection has failed; seen without reading or waiting.
bool client_has_left(ClientReader& reader);
void release_connection(ClientReader& reader);

// hold_connection for as long as the holder lives: the hold is released however its scope ends (an
// exception included), so that `on_end`, which may point into the holder's frame, is never called
// after the frame has gone.
class HeldConnection {
public:
    HeldConnection(ClientReader& reader, std::function<void()> on_end) : reader_(reader) {
        hold_connection(reader, std::move(on_end));
    }
    ~HeldConnection() { release_connection(reader_); }
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

private:
    ClientReader& reader_;
};

// The client loop is done with its reader. A connection closes once its loop and its writer task
// have both ended; a read ahead still waiting for the client must not keep it open.
void finish_reading(ClientReader& reader);

// Closes a client's connection the orderly way (a close frame with the code "normal"); callable from
// any thread. A client that does not answer the close frame within the write bound is cut off.
void close_client_connection(const std::weak_ptr<WsConnection>& conn);

// Moves a connection to another context, with what it has read and not yet handed out. Only
// while nothing is in progress on it (no read, write or close); the handles of the old connection
// must not be used any more.
std::expected<std::shared_ptr<WsConnection>, boost::system::error_code> move_connection(
    const std::shared_ptr<WsConnection>& conn, const boost::asio::any_io_executor& executor);

// Bytes the connection's read buffer holds on to between messages.
[[nodiscard]] std::size_t read_buffer_capacity(const ClientReader& reader);

// Sends one message as one text frame. A write that makes no progress for the write bound fails
// and closes the connection, so a client that stops reading cannot hold its senders.
boost::asio::awaitable<boost::system::error_code> write_client_message(ClientWriter& writer,
                                                                       const lsp::Message& message);

// Drains the client's outbox into its connection.
boost::asio::awaitable<void> client_writer_task(ClientWriter writer, Receiver<lsp::Message> outbox,
                                                log::SpanPtr span);

// The debug form of a WebSocket-layer error.
std::string ws_error_debug(const boost::system::error_code& ec);

}  // namespace tl::proxy
