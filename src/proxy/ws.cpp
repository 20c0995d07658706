#include "proxy/ws.hpp"

#include <cstdlib>
#include <deque>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/debug.hpp"
#include "core/task.hpp"
#include "core/text.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {
// The largest message a client may send, as a guard against unbounded buffering.
constexpr std::size_t kMaxClientMessage = 64 * 1024 * 1024;
// A read buffer keeps at most this much memory between messages; one that grew past it for a large
// message gives the memory back, or every connection would hold its largest message's buffer for
// as long as it lives.
constexpr std::size_t kKeptReadBuffer = 1024 * 1024;
// How far a held client loop's connection is read ahead.
constexpr std::size_t kMaxReadAhead = 64;
constexpr std::size_t kMaxReadAheadBytes = 16 * 1024 * 1024;
}  // namespace

class WsConnection {
public:
    WsConnection(asio::ip::tcp::socket socket, const asio::any_io_executor& executor,
                 std::chrono::seconds write_timeout)
        : ws(std::move(socket)), write_timer(executor), write_timeout(write_timeout), close_timer(executor) {}

    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer read_buffer;
    // Watches the write in progress. One wait stays armed while writes go on, so a write costs a
    // clock read rather than a timer operation.
    asio::steady_timer write_timer;
    std::chrono::steady_clock::time_point write_started;
    bool writing = false;
    bool watching = false;
    bool write_timed_out = false;
    // How long one write, and the closing handshake, may take.
    std::chrono::seconds write_timeout;
    // The span that control frames are logged in (the reader's).
    const log::Span* span = nullptr;
    bool read_ended = false;

    // Reading ahead while the client loop is held (hold_connection).
    struct Ahead {
        lsp::Message message;
        std::size_t bytes;
    };
    std::deque<Ahead> ahead;
    std::size_t ahead_bytes = 0;
    bool held = false;
    bool ahead_running = false;
    std::function<void()> on_end;
    // A failure of the read-ahead belongs to the loop: it is raised there, after the messages
    // read before it.
    std::exception_ptr ahead_panic;
    Notify ahead_idle;

    bool close_started = false;
    asio::steady_timer close_timer;

    bool reader_done = false;
    bool writer_done = false;
};

namespace {

void close_socket(WsConnection& conn) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(conn.ws).close(ignored);
}

// Closes the connection's socket when `bound` passes before the deadline is dropped. Everything
// runs on the connection's one thread.
class Deadline {
public:
    Deadline(const std::shared_ptr<WsConnection>& conn, std::chrono::seconds bound)
        : timer_(conn->ws.get_executor(), bound), state_(std::make_shared<State>()) {
        timer_.async_wait([weak = std::weak_ptr<WsConnection>(conn), state = state_](boost::system::error_code ec) {
            if (ec || state->dropped) return;
            state->expired = true;
            if (auto c = weak.lock()) close_socket(*c);
        });
    }
    ~Deadline() {
        // A wait that has already fired but not yet run must not close a connection that made it.
        state_->dropped = true;
        timer_.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    [[nodiscard]] bool expired() const { return state_->expired; }

private:
    struct State {
        bool expired = false;
        bool dropped = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Closes the connection when the write in progress has run past the bound; otherwise waits for
// the bound of the current write, or stops watching while no write is in progress.
void watch_write(const std::shared_ptr<WsConnection>& conn) {
    conn->watching = true;
    conn->write_timer.expires_at(conn->write_started + conn->write_timeout);
    conn->write_timer.async_wait([weak = std::weak_ptr<WsConnection>(conn)](boost::system::error_code ec) {
        auto c = weak.lock();
        if (!c) return;
        c->watching = false;
        if (ec || !c->writing) return;
        if (std::chrono::steady_clock::now() - c->write_started >= c->write_timeout) {
            c->write_timed_out = true;
            close_socket(*c);
            return;
        }
        watch_write(c);
    });
}

// What one completed read gave: a message (in `out`), a frame to skip, or the end.
enum class Frame { Message, Skip, End };

Frame take_frame(WsConnection& conn, const boost::system::error_code& ec, const log::Span* span,
                 std::optional<lsp::Message>& out, std::size_t& bytes) {
    if (ec) {
        // The client's close was noted by the control callback already.
        if (ec != websocket::error::closed) TL_DEBUG(span, targets::client_transport, "<- C2P ORIGIN: unknown");
        conn.read_ended = true;
        return Frame::End;
    }
    if (!conn.ws.got_text()) {
        TL_DEBUG(span, targets::client_transport, "<- C2P ORIGIN: unknown");
        return Frame::Skip;
    }
    auto data = conn.read_buffer.cdata();
    bytes = data.size();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    auto message = lsp::parse_message(text);
    if (conn.read_buffer.capacity() > kKeptReadBuffer) {
        conn.read_buffer.clear();
        conn.read_buffer.shrink_to_fit();
    }
    if (!message) return Frame::Skip;
    out = std::move(*message);
    return Frame::Message;
}

// Logs in the connection's current span: the loop's span ends with the loop, and a read ahead may
// outlive it (see finish_reading).
asio::awaitable<void> read_ahead(std::shared_ptr<WsConnection> conn) {
    try {
        while (conn->held && !conn->read_ended && conn->ahead.size() < kMaxReadAhead &&
               conn->ahead_bytes < kMaxReadAheadBytes) {
            conn->read_buffer.clear();
            boost::system::error_code ec;
            co_await conn->ws.async_read(conn->read_buffer, asio::redirect_error(asio::use_awaitable, ec));
            std::optional<lsp::Message> message;
            std::size_t bytes = 0;
            Frame frame = take_frame(*conn, ec, conn->span, message, bytes);
            if (frame == Frame::End) break;
            if (frame == Frame::Skip) continue;
            conn->ahead.push_back({std::move(*message), bytes});
            conn->ahead_bytes += bytes;
        }
    } catch (...) {
        conn->ahead_panic = std::current_exception();
    }
    conn->ahead_running = false;
    if (conn->held && (conn->read_ended || conn->ahead_panic)) {
        if (auto on_end = std::exchange(conn->on_end, nullptr)) on_end();
    }
    conn->ahead_idle.notify_one();
}

}  // namespace

std::string ws_error_debug(const boost::system::error_code& ec) {
    std::string out;
    DebugStruct(out, "Error")
        .field("category", std::string_view(ec.category().name()))
        .field("value", ec.value())
        .field("message", ec.message())
        .finish();
    return out;
}

asio::awaitable<std::expected<Upgraded, UpgradeFailure>> accept_websocket(asio::ip::tcp::socket socket,
                                                                         WsBounds bounds) {
    auto executor = co_await asio::this_coro::executor;
    auto conn = std::make_shared<WsConnection>(std::move(socket), executor, bounds.write);
    // A connection that never completes its upgrade would hold its descriptor for ever.
    Deadline deadline(conn, bounds.handshake);

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(conn->ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(UpgradeFailure{ws_error_debug(ec), deadline.expired()});

    HeaderMap headers;
    for (const auto& field : request) {
        headers.emplace(ascii_lower(field.name_string()), std::string(field.value()));
    }

    conn->ws.read_message_max(kMaxClientMessage);
    co_await conn->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(UpgradeFailure{ws_error_debug(ec), deadline.expired()});
    if (deadline.expired()) co_return std::unexpected(UpgradeFailure{ws_error_debug(asio::error::timed_out), true});

    // Pings, pongs and the client's close are answered by the WebSocket layer; the proxy only
    // notes that a frame it does not relay came in.
    WsConnection* raw = conn.get();
    conn->ws.control_callback([raw](websocket::frame_type, beast::string_view) {
        TL_DEBUG(raw->span, targets::client_transport, "<- C2P ORIGIN: unknown");
    });
    co_return Upgraded{std::move(conn), std::move(headers)};
}

asio::awaitable<std::optional<lsp::Message>> read_client_message(ClientReader& reader) {
    WsConnection& conn = *reader.conn;
    conn.span = reader.span;
    // What was read ahead while the loop was held comes first.
    while (conn.ahead.empty() && conn.ahead_running) co_await conn.ahead_idle.notified();
    if (!conn.ahead.empty()) {
        lsp::Message message = std::move(conn.ahead.front().message);
        conn.ahead_bytes -= conn.ahead.front().bytes;
        conn.ahead.pop_front();
        co_return message;
    }
    if (conn.ahead_panic) std::rethrow_exception(std::exchange(conn.ahead_panic, nullptr));
    for (;;) {
        if (conn.read_ended) co_return std::nullopt;
        conn.read_buffer.clear();
        boost::system::error_code ec;
        co_await conn.ws.async_read(conn.read_buffer, asio::redirect_error(asio::use_awaitable, ec));
        std::optional<lsp::Message> message;
        std::size_t bytes = 0;
        Frame frame = take_frame(conn, ec, reader.span, message, bytes);
        if (frame == Frame::End) co_return std::nullopt;
        if (frame == Frame::Message) co_return message;
    }
}

asio::awaitable<std::expected<std::optional<lsp::Message>, TimedOut>> read_client_message_within(
    ClientReader& reader, std::chrono::seconds bound) {
    Deadline deadline(reader.conn, bound);
    std::optional<lsp::Message> message = co_await read_client_message(reader);
    if (deadline.expired()) co_return std::unexpected(TimedOut{});
    co_return message;
}

void hold_connection(ClientReader& reader, std::function<void()> on_end) {
    WsConnection& conn = *reader.conn;
    conn.span = reader.span;
    if (conn.read_ended || conn.ahead_panic) {
        on_end();
        return;
    }
    conn.held = true;
    conn.on_end = std::move(on_end);
    if (conn.ahead_running) return;
    conn.ahead_running = true;
    spawn_detached(conn.ws.get_executor(), read_ahead(reader.conn));
}

void release_connection(ClientReader& reader) {
    WsConnection& conn = *reader.conn;
    conn.held = false;
    conn.on_end = nullptr;
}

void finish_reading(ClientReader& reader) {
    WsConnection& conn = *reader.conn;
    conn.reader_done = true;
    conn.held = false;
    conn.on_end = nullptr;
    conn.span = nullptr;
    if (conn.writer_done && conn.ahead_running) close_socket(conn);
}

void close_client_connection(const std::weak_ptr<WsConnection>& weak) {
    auto conn = weak.lock();
    if (!conn) return;
    auto executor = conn->ws.get_executor();
    asio::post(executor, [conn = std::move(conn)] {
        if (conn->close_started || !conn->ws.is_open()) return;
        conn->close_started = true;
        conn->ws.async_close(websocket::close_code::normal, [conn](boost::system::error_code) {
            conn->close_timer.cancel();
        });
        conn->close_timer.expires_after(conn->write_timeout);
        conn->close_timer.async_wait([weak = std::weak_ptr<WsConnection>(conn)](boost::system::error_code ec) {
            if (ec) return;
            if (auto c = weak.lock()) close_socket(*c);
        });
    });
}

std::size_t read_buffer_capacity(const ClientReader& reader) { return reader.conn->read_buffer.capacity(); }

asio::awaitable<boost::system::error_code> write_client_message(ClientWriter& writer, const lsp::Message& message) {
    std::string text;
    text.reserve(128);
    lsp::serialize_message(text, message);
    WsConnection& conn = *writer.conn;
    conn.ws.text(true);

    // A client that stops reading must not hold its senders for ever: past the bound the
    // connection is closed, which fails this write and ends the client's read side too.
    conn.write_started = std::chrono::steady_clock::now();
    conn.writing = true;
    if (!conn.watching) watch_write(writer.conn);
    boost::system::error_code ec;
    co_await conn.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    conn.writing = false;
    if (conn.write_timed_out) ec = asio::error::timed_out;
    co_return ec;
}

asio::awaitable<void> client_writer_task(ClientWriter writer, Receiver<lsp::Message> outbox, log::SpanPtr span) {
    for (;;) {
        std::optional<lsp::Message> message = co_await outbox.recv();
        if (!message) break;
        boost::system::error_code ec = co_await write_client_message(writer, *message);
        if (ec) {
            TL_ERROR(span.get(), targets::client, "error writing client input: " + ec.message(),
                     log::display("err", ws_error_debug(ec)));
            break;
        }
    }
    TL_INFO(span.get(), targets::client, "client disconnected");
    WsConnection& conn = *writer.conn;
    conn.writer_done = true;
    if (conn.reader_done && conn.ahead_running) close_socket(conn);
}

}  // namespace tl::proxy
