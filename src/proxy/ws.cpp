#include "proxy/ws.hpp"

#include <cstdlib>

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
#include "core/env.hpp"
#include "proxy/initialize.hpp"
#include "proxy/runtime.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {
// The largest message a client may send, as a guard against unbounded buffering.
constexpr std::size_t kMaxClientMessage = 64 * 1024 * 1024;
}  // namespace

class WsConnection {
public:
    WsConnection(asio::ip::tcp::socket socket, const asio::any_io_executor& executor)
        : ws(std::move(socket)), write_timer(executor) {}

    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer read_buffer;
    // Watches the write in progress. One wait stays armed while writes go on, so a write costs a
    // clock read rather than a timer operation.
    asio::steady_timer write_timer;
    std::chrono::steady_clock::time_point write_started;
    bool writing = false;
    bool watching = false;
    bool write_timed_out = false;
    // The span that control frames are logged in (the reader's).
    const log::Span* span = nullptr;
    bool read_ended = false;
};

namespace {

// Closes the connection when the write in progress has run past the bound; otherwise waits for
// the bound of the current write, or stops watching while no write is in progress.
void watch_write(const std::shared_ptr<WsConnection>& conn) {
    conn->watching = true;
    conn->write_timer.expires_at(conn->write_started + client_write_timeout());
    conn->write_timer.async_wait([weak = std::weak_ptr<WsConnection>(conn)](boost::system::error_code ec) {
        auto c = weak.lock();
        if (!c) return;
        c->watching = false;
        if (ec || !c->writing) return;
        if (std::chrono::steady_clock::now() - c->write_started >= client_write_timeout()) {
            c->write_timed_out = true;
            boost::system::error_code ignored;
            beast::get_lowest_layer(c->ws).close(ignored);
            return;
        }
        watch_write(c);
    });
}

}  // namespace

std::chrono::seconds client_write_timeout() {
    static const std::chrono::seconds secs(env_seconds("ZELKO_CLIENT_WRITE_TIMEOUT_SECS", 30));
    return secs;
}

std::string ws_error_debug(const boost::system::error_code& ec) {
    std::string out;
    DebugStruct(out, "Error")
        .field("category", std::string_view(ec.category().name()))
        .field("value", ec.value())
        .field("message", ec.message())
        .finish();
    return out;
}

asio::awaitable<std::expected<Upgraded, std::string>> accept_websocket(asio::ip::tcp::socket socket) {
    auto executor = co_await asio::this_coro::executor;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ws_error_debug(ec));

    HeaderMap headers;
    for (const auto& field : request) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers.emplace(std::move(name), std::string(field.value()));
    }

    auto conn = std::make_shared<WsConnection>(std::move(socket), executor);
    conn->ws.read_message_max(kMaxClientMessage);
    co_await conn->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ws_error_debug(ec));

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
    for (;;) {
        if (conn.read_ended) co_return std::nullopt;
        conn.read_buffer.clear();
        boost::system::error_code ec;
        co_await conn.ws.async_read(conn.read_buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The client's close was noted by the control callback already.
            if (ec != websocket::error::closed) {
                TL_DEBUG(reader.span, targets::client_transport, "<- C2P ORIGIN: unknown");
            }
            conn.read_ended = true;
            co_return std::nullopt;
        }
        if (!conn.ws.got_text()) {
            TL_DEBUG(reader.span, targets::client_transport, "<- C2P ORIGIN: unknown");
            continue;
        }
        auto data = conn.read_buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        auto message = lsp::parse_message(text);
        if (!message) continue;
        // A rewriting error leaves the message as far as it got; it is relayed all the same.
        (void)convert_client_message(*message, reader.client_id, runtime_executor(), reader.span);
        co_return std::move(*message);
    }
}

asio::awaitable<boost::system::error_code> write_client_message(ClientWriter& writer, const lsp::Message& message) {
    std::string text;
    text.reserve(128);
    if (auto s = lsp::serialize_message(text, message); !s) {
        co_return boost::system::error_code(asio::error::invalid_argument);
    }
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
}

}  // namespace tl::proxy
