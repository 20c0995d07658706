#include "proxy/ws.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/debug.hpp"
#include "core/fifo.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "protocol/ws_frame.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// The largest message a client may send, as a guard against unbounded buffering.
constexpr std::size_t kMaxClientMessage = 64 * 1024 * 1024;
// A read buffer keeps at most this much memory between messages; one that grew past it for a large
// message gives the memory back, or every connection would hold its largest message's buffer for
// as long as it lives.
constexpr std::size_t kKeptReadBuffer = 1024 * 1024;
// How much one read takes at most: everything a busy client has sent, in one system call.
constexpr std::size_t kReadChunk = 64 * 1024;
// How far a held client loop's connection is read ahead.
constexpr std::size_t kMaxReadAhead = 64;
constexpr std::size_t kMaxReadAheadBytes = 16 * 1024 * 1024;
// Beyond that, how often what has come is taken without decoding it, and how much at most: enough
// to see a client leave after a burst, little next to what its decoded messages would hold.
constexpr std::chrono::milliseconds kUndecodedPace{200};
constexpr std::size_t kMaxUndecodedBytes = 1024 * 1024;
// An output buffer that grew past this for a large batch gives the memory back once written.
constexpr std::size_t kKeptWriteBuffer = 64 * 1024;
// One gathered write takes at most this many queued messages, or about this many bytes.
constexpr std::size_t kMaxWriteBatch = 64;
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// Reads land here first: a connection keeps no read buffer of its own while it has no frame in
// part, so an idle connection costs no buffer memory. Every use is synchronous (read, decode, keep
// the rest), so the tasks of one thread never share it across a wait.
char* read_scratch() {
    thread_local std::unique_ptr<char[]> scratch(new char[kReadChunk]);
    return scratch.get();
}

bool valid_close_code(std::uint16_t code) {
    switch (code) {
        case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
        case 1012: case 1013:
            return true;
        default:
            return code >= 3000 && code <= 4999;
    }
}
}  // namespace

// One client connection over the socket itself: every complete frame a read brings in is decoded
// before the next wait, and everything queued for the client goes out in one send. Everything runs
// on the connection's context, which one thread runs.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    WsConnection(tcp::socket socket, std::chrono::seconds write_timeout)
        : socket(std::move(socket)),
          ahead_timer(this->socket.get_executor()),
          write_timer(this->socket.get_executor()),
          write_timeout(write_timeout),
          close_timer(this->socket.get_executor()) {}

    tcp::socket socket;

    // ---- reading
    // Bytes of a frame not yet complete, from `partial_at` on (empty while none is in part).
    std::string partial;
    std::size_t partial_at = 0;
    // `partial` holds bytes that came in with the upgrade request and were not decoded yet.
    bool undecoded = false;
    // Where a wait for the client's bytes reads to: room for a small request in one read.
    std::array<char, 256> first_bytes;
    // The payload so far of a message sent in fragments.
    std::string fragments;
    bool in_fragments = false;
    bool fragments_text = false;
    struct Ahead {
        lsp::Message message;
        std::size_t bytes;
    };
    // Messages decoded and not yet taken by the loop, in order.
    Fifo<Ahead> ready;
    std::size_t ready_bytes = 0;
    bool read_ended = false;
    // The span that frames the proxy does not relay are logged in (the reader's).
    const log::Span* span = nullptr;

    // Reading ahead while the client loop is held (hold_connection).
    bool held = false;
    bool ahead_running = false;
    std::function<void()> on_end;
    // A failure of the read-ahead belongs to the loop: it is raised there, after the messages
    // read before it.
    std::exception_ptr ahead_panic;
    Notify ahead_idle;
    // Paces the reads past the read-ahead's bound.
    asio::steady_timer ahead_timer;

    // ---- writing
    // Frames waiting for the write in progress to finish, and the frames of that write.
    std::string out;
    std::string inflight;
    // How much of `inflight` the socket has taken.
    std::size_t inflight_sent = 0;
    bool writing = false;
    boost::system::error_code write_error;
    // The answer to the latest ping, waiting for the write in progress: a client that pings faster
    // than it reads gets one pong per write, never a queue of them.
    std::string pong;
    bool pong_waiting = false;
    // Bytes written so far; a flush waits until the count passes what had been queued when it
    // began, so that frames queued after it (pongs above all) cannot keep it waiting.
    std::uint64_t written = 0;
    std::uint64_t flush_until = 0;
    std::optional<detail::Parked<void(boost::system::error_code)>> flush_waiter;
    // Watches the write in progress. One wait stays armed while writes go on, so a write costs a
    // clock read rather than a timer operation. The bound counts from the write's last progress:
    // a client that reads slowly but steadily is not cut off in the middle of a long write.
    asio::steady_timer write_timer;
    std::chrono::steady_clock::time_point write_started;
    bool watching = false;
    bool write_timed_out = false;
    // How long one write, and the closing handshake, may take.
    std::chrono::seconds write_timeout;

    // ---- closing
    bool close_sent = false;
    bool close_received = false;
    // The client's close, when it came behind messages the loop had not taken yet: it is answered
    // once the loop has taken them, so that what the loop answers them goes out first.
    std::optional<std::optional<std::uint16_t>> close_due;
    // The outbox of the writer task while it runs. The client's close is answered only behind what
    // was queued there for the client when the close came: a close frame ends what may be sent,
    // and the answers to the messages before the close must not be lost behind it.
    Receiver<lsp::Message>* outbox = nullptr;
    // The writer waits in the outbox: an item handed to it then is on its way and not queued.
    bool writer_in_recv = false;
    std::optional<std::optional<std::uint16_t>> close_behind_outbox;
    // Outbox items still to be written before that close goes out.
    std::size_t close_after_items = 0;
    asio::steady_timer close_timer;

    bool reader_done = false;
    bool writer_done = false;
};

namespace {

void close_socket(WsConnection& conn) {
    boost::system::error_code ignored;
    conn.socket.close(ignored);
    conn.close_timer.cancel();
    conn.ahead_timer.cancel();
}

// Closes `socket` when `bound` passes before the deadline is dropped. Everything runs on the
// socket's one thread.
class Deadline {
public:
    Deadline(tcp::socket& socket, std::chrono::seconds bound)
        : timer_(socket.get_executor(), bound), state_(std::make_shared<State>()) {
        state_->socket = &socket;
        timer_.async_wait([state = state_](boost::system::error_code ec) {
            if (ec || state->dropped) return;
            state->expired = true;
            boost::system::error_code ignored;
            state->socket->close(ignored);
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
        tcp::socket* socket = nullptr;
        bool expired = false;
        bool dropped = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// ---- writing ------------------------------------------------------------------------------------

// Closes the connection when the write in progress has made no progress for the bound; otherwise
// waits for the bound of the current write, or stops watching while no write is in progress.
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

void wake_flusher(WsConnection& conn, boost::system::error_code ec) {
    if (!conn.flush_waiter) return;
    auto waiter = std::move(*conn.flush_waiter);
    conn.flush_waiter.reset();
    detail::resume(std::move(waiter), ec);
}

// Moves the waiting pong, if any, behind the whole frames queued.
void take_pong(WsConnection& conn) {
    if (!conn.pong_waiting) return;
    conn.pong_waiting = false;
    ws::append_frame(conn.out, ws::Opcode::Pong, conn.pong);
}

void finish_write(const std::shared_ptr<WsConnection>& conn, boost::system::error_code ec);

// Writes the rest of `inflight`, a part at a time: each part the socket takes restarts the bound.
void write_rest(const std::shared_ptr<WsConnection>& conn) {
    const std::size_t sent = conn->inflight_sent;
    conn->socket.async_write_some(
        asio::buffer(conn->inflight.data() + sent, conn->inflight.size() - sent),
        [conn](boost::system::error_code ec, std::size_t n) {
            conn->inflight_sent += n;
            if (!ec && conn->inflight_sent < conn->inflight.size()) {
                conn->write_started = std::chrono::steady_clock::now();
                write_rest(conn);
                return;
            }
            finish_write(conn, ec);
        });
}

// Starts writing what is queued unless a write is in progress; the write's completion starts the
// next one. Whoever queues frames calls this.
void start_write(const std::shared_ptr<WsConnection>& conn) {
    if (conn->writing || conn->write_error) return;
    take_pong(*conn);
    if (conn->out.empty()) return;
    conn->inflight.swap(conn->out);
    conn->inflight_sent = 0;
    conn->writing = true;
    conn->write_started = std::chrono::steady_clock::now();
    if (!conn->watching) watch_write(conn);
    write_rest(conn);
}

void finish_write(const std::shared_ptr<WsConnection>& conn, boost::system::error_code ec) {
    conn->writing = false;
    conn->written += conn->inflight.size();
    if (conn->inflight.capacity() > kKeptWriteBuffer) {
        std::string().swap(conn->inflight);
    } else {
        conn->inflight.clear();
    }
    if (ec) {
        conn->write_error = conn->write_timed_out ? boost::system::error_code(asio::error::timed_out) : ec;
        conn->out.clear();
        conn->pong_waiting = false;
        close_socket(*conn);
        wake_flusher(*conn, conn->write_error);
        return;
    }
    if (!conn->out.empty() || conn->pong_waiting) {
        start_write(conn);
    } else if (conn->close_sent && (conn->close_received || conn->read_ended || conn->reader_done)) {
        // The close frame has gone out: once the client's has come in, the handshake is done and
        // the server is the side that ends the TCP connection. Without a reader nobody would see
        // the client's answer, so the connection ends now.
        close_socket(*conn);
    }
    if (conn->written >= conn->flush_until) wake_flusher(*conn, {});
}

// Answers a ping; the pong goes between whole frames, never inside one. While a write is in
// progress only the latest ping's answer waits (a pong may answer the latest ping alone).
void queue_pong(WsConnection& conn, std::string_view payload) {
    if (conn.close_sent || conn.write_error) return;
    conn.pong.assign(payload);
    conn.pong_waiting = true;
    start_write(conn.shared_from_this());
}

// Queues the close frame; nothing is sent after it.
void queue_close(WsConnection& conn, std::optional<std::uint16_t> code) {
    if (conn.close_sent || conn.write_error || !conn.socket.is_open()) return;
    conn.close_sent = true;
    take_pong(conn);
    if (code) {
        ws::append_close(conn.out, *code);
    } else {
        ws::append_frame(conn.out, ws::Opcode::Close, {});
    }
    start_write(conn.shared_from_this());
}

// Answers the client's close: at once when the writer has nothing left to write, else behind
// what its outbox holds now (the writer sends it then).
void answer_close(WsConnection& conn, std::optional<std::uint16_t> code) {
    if (!conn.outbox || conn.outbox->idle()) {
        queue_close(conn, code);
        return;
    }
    conn.close_behind_outbox = code;
    conn.close_after_items = conn.outbox->pending() + (conn.writer_in_recv ? 1 : 0);
}

// Appends `message` as one text frame.
void queue_message(WsConnection& conn, const lsp::Message& message) {
    // The JSON text is written straight after room for the longest header; the header then goes
    // just before it and the text moves only when the header is shorter.
    std::size_t start = conn.out.size();
    conn.out.append(ws::max_header_length, '\0');
    lsp::serialize_message(conn.out, message);
    std::size_t length = conn.out.size() - start - ws::max_header_length;
    char header[ws::max_header_length];
    std::size_t n = ws::encode_header(header, ws::Opcode::Text, length);
    char* base = conn.out.data() + start;
    if (n < ws::max_header_length) std::memmove(base + n, base + ws::max_header_length, length);
    std::memcpy(base, header, n);
    conn.out.resize(start + n + length);
}

// Waits until everything queued so far has been written; the write's error otherwise.
asio::awaitable<boost::system::error_code> flush(WsConnection& conn) {
    if (conn.write_error) co_return conn.write_error;
    if (!conn.writing && conn.out.empty()) co_return boost::system::error_code();
    conn.flush_until = conn.written + (conn.writing ? conn.inflight.size() : 0) + conn.out.size();
    WsConnection* c = &conn;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [c](auto handler) { c->flush_waiter.emplace(std::move(handler)); }, token);
    co_return ec;
}

// ---- reading ------------------------------------------------------------------------------------

void note_unrelayed(const WsConnection& conn) {
    TL_DEBUG(conn.span, targets::client_transport, "<- C2P ORIGIN: unknown");
}

// The client broke the protocol: the close frame says why, and nothing more is read.
void fail_read(WsConnection& conn, std::uint16_t code) {
    note_unrelayed(conn);
    conn.read_ended = true;
    queue_close(conn, code);
    if (!conn.writing && conn.out.empty()) close_socket(conn);
}

// A whole message has come in.
void take_message(WsConnection& conn, bool text, std::string_view payload) {
    if (conn.close_sent) return;  // the connection is closing: what still comes is not relayed
    if (!text) {
        note_unrelayed(conn);
        return;
    }
    auto message = lsp::parse_message(payload);
    if (!message) {
        // JSON that reads is valid UTF-8, so only text that did not read needs the check.
        if (!is_valid_utf8(payload)) fail_read(conn, ws::close_bad_payload);
        return;
    }
    // Weighed as held: a text that is not compact is held as a tree, many times its size.
    const std::size_t weight = lsp::message_weight(*message);
    conn.ready.push_back({std::move(*message), weight});
    conn.ready_bytes += weight;
}

void take_close(WsConnection& conn, std::string_view payload) {
    // A faulty close is noted once, by fail_read.
    std::optional<std::uint16_t> code;
    if (payload.size() == 1) return fail_read(conn, ws::close_protocol_error);
    if (payload.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
        if (!valid_close_code(*code) || !is_valid_utf8(payload.substr(2))) {
            return fail_read(conn, ws::close_protocol_error);
        }
    }
    note_unrelayed(conn);
    conn.close_received = true;
    conn.read_ended = true;
    if (conn.close_sent) {
        if (!conn.writing && conn.out.empty()) close_socket(conn);
    } else if (!conn.ready.empty()) {
        conn.close_due = code;
    } else {
        answer_close(conn, code);
    }
}

// The loop has taken everything that came before the client's close, or is done reading.
void answer_due_close(WsConnection& conn) {
    if (auto due = std::exchange(conn.close_due, std::nullopt)) answer_close(conn, *due);
}

// Handles one unmasked frame.
void take_frame(WsConnection& conn, const ws::FrameHeader& h, char* payload, std::size_t size) {
    std::string_view data(payload, size);
    switch (h.opcode) {
        case ws::Opcode::Text:
        case ws::Opcode::Binary:
            if (conn.in_fragments) return fail_read(conn, ws::close_protocol_error);
            if (h.fin) return take_message(conn, h.opcode == ws::Opcode::Text, data);
            conn.in_fragments = true;
            conn.fragments_text = h.opcode == ws::Opcode::Text;
            conn.fragments.assign(data);
            return;
        case ws::Opcode::Continuation:
            if (!conn.in_fragments) return fail_read(conn, ws::close_protocol_error);
            // Its size together with the fragments before it was checked with its header.
            conn.fragments.append(data);
            if (h.fin) {
                conn.in_fragments = false;
                take_message(conn, conn.fragments_text, conn.fragments);
                if (conn.fragments.capacity() > kKeptReadBuffer) {
                    std::string().swap(conn.fragments);
                } else {
                    conn.fragments.clear();
                }
            }
            return;
        case ws::Opcode::Ping:
            note_unrelayed(conn);
            queue_pong(conn, data);
            return;
        case ws::Opcode::Pong:
            note_unrelayed(conn);
            return;
        case ws::Opcode::Close:
            take_close(conn, data);
            return;
    }
}

// Decodes every complete frame of `data`; returns how many bytes were used. `needed` is set to the
// size of the incomplete frame at the end, when its header is complete.
std::size_t decode_frames(WsConnection& conn, char* data, std::size_t size, std::size_t& needed) {
    std::size_t pos = 0;
    needed = 0;
    while (!conn.read_ended && pos < size) {
        ws::FrameHeader h;
        auto status = ws::decode_header(std::string_view(data + pos, size - pos), h);
        if (status == ws::DecodeStatus::NeedMore) break;
        if (status == ws::DecodeStatus::ProtocolError) {
            fail_read(conn, ws::close_protocol_error);
            break;
        }
        // A fragment is measured with the fragments before it as soon as its header is in, so
        // that a message over the bound is refused before its last fragment has been buffered.
        const std::size_t held = conn.in_fragments && h.opcode == ws::Opcode::Continuation ? conn.fragments.size() : 0;
        if (h.payload_length > kMaxClientMessage - held) {
            fail_read(conn, ws::close_too_big);
            break;
        }
        std::size_t frame = h.header_length + static_cast<std::size_t>(h.payload_length);
        if (size - pos < frame) {
            needed = frame;
            break;
        }
        char* payload = data + pos + h.header_length;
        auto length = static_cast<std::size_t>(h.payload_length);
        ws::unmask(payload, length, h.mask);
        take_frame(conn, h, payload, length);
        pos += frame;
    }
    return pos;
}

// The read side has ended (end of stream, a failure, a closed socket).
void end_read(WsConnection& conn) {
    note_unrelayed(conn);
    conn.read_ended = true;
}

// After decoding: keeps the incomplete frame at the end (if any) in a buffer that fits it, and gives
// back the memory of a large frame once it has been used.
void keep_rest(WsConnection& conn, std::size_t needed) {
    if (conn.read_ended) {
        std::string().swap(conn.partial);
        conn.partial_at = 0;
        return;
    }
    std::size_t rest = conn.partial.size() - conn.partial_at;
    if (rest == 0) {
        conn.partial.clear();
        conn.partial_at = 0;
    }
    std::size_t want = std::max(needed, rest);
    if (conn.partial.capacity() > kKeptReadBuffer && want <= kKeptReadBuffer) {
        std::string smaller;
        smaller.reserve(want);
        smaller.assign(conn.partial, conn.partial_at, rest);
        conn.partial.swap(smaller);
        conn.partial_at = 0;
    } else if (needed > 0 && needed + kReadChunk > conn.partial.capacity() - conn.partial_at) {
        // Room for the whole frame and for the read that completes it, so that the frame is never
        // copied to a larger buffer on its way in.
        conn.partial.erase(0, conn.partial_at);
        conn.partial_at = 0;
        conn.partial.reserve(needed + kReadChunk);
    }
}

void decode_partial(WsConnection& conn) {
    std::size_t needed = 0;
    conn.partial_at += decode_frames(conn, conn.partial.data() + conn.partial_at,
                                     conn.partial.size() - conn.partial_at, needed);
    keep_rest(conn, needed);
}

// Waits for the client's bytes, reads what is there (up to a chunk) and decodes every complete
// frame in it. Returns after one read, or once the read side has ended. A wait never reads into the
// thread's buffer: another connection's read may complete into it first.
asio::awaitable<void> fill_once(std::shared_ptr<WsConnection> conn_ptr) {
    WsConnection& conn = *conn_ptr;
    if (conn.undecoded) {
        conn.undecoded = false;
        decode_partial(conn);
        if (!conn.ready.empty() || conn.read_ended) co_return;
    }
    if (conn.read_ended) co_return;
    // The wait for the client's next bytes reads into the connection's small buffer, so that the
    // socket layer reads at once what is there and otherwise waits without further system calls;
    // whatever else has come in is then read into the larger buffer without waiting.
    boost::system::error_code ec;
    std::size_t first = co_await conn.socket.async_read_some(asio::buffer(conn.first_bytes),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec || first == 0) {
        end_read(conn);
        co_return;
    }
    bool in_partial = conn.partial.size() > conn.partial_at;
    char* target = nullptr;
    std::size_t have = 0;
    if (in_partial) {
        // The frame in part is completed in the connection's own buffer.
        if (conn.partial_at > 0) {
            conn.partial.erase(0, conn.partial_at);
            conn.partial_at = 0;
        }
        have = conn.partial.size();
        conn.partial.resize_and_overwrite(have + kReadChunk, [](char*, std::size_t size) { return size; });
        target = conn.partial.data() + have;
    } else {
        target = read_scratch();
    }
    std::memcpy(target, conn.first_bytes.data(), first);
    std::size_t n = first;
    if (first == conn.first_bytes.size()) {
        std::size_t more = conn.socket.read_some(asio::buffer(target + first, kReadChunk - first), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            // What came before the failure is still handled; the next read sees the end.
            more = 0;
        }
        n += more;
    }
    if (in_partial) {
        conn.partial.resize(have + n);
        decode_partial(conn);
        co_return;
    }
    std::size_t needed = 0;
    std::size_t used = decode_frames(conn, target, n, needed);
    if (used < n && !conn.read_ended) {
        conn.partial.reserve(std::max(needed, n - used) + kReadChunk);
        conn.partial.assign(target + used, n - used);
        conn.partial_at = 0;
    }
    keep_rest(conn, needed);
}

// Whether the client has shut its side of the connection, even with bytes it sent before still
// unread. Where the system cannot tell that apart from unread data, only a reset counts.
bool peer_shut_down(int fd) {
    pollfd p{};
    p.fd = fd;
#ifdef POLLRDHUP
    p.events = POLLRDHUP;
#endif
    if (::poll(&p, 1, 0) <= 0) return false;
#ifdef POLLRDHUP
    if (p.revents & POLLRDHUP) return true;
#endif
    return (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The client has gone while its bytes were taken undecoded: what it sent before it left is all there
// will be, and goes on to the loop like everything else it sent. Only an incomplete frame at the end
// is dropped.
void end_read_undecoded(WsConnection& conn) {
    conn.undecoded = false;
    if (conn.partial.size() > conn.partial_at) decode_partial(conn);
    if (!conn.read_ended) end_read(conn);
    std::string().swap(conn.partial);
    conn.partial_at = 0;
}

// Reads what has come into the connection's buffer as it is, for fill_once to decode later; never
// waits.
void read_undecoded(WsConnection& conn) {
    while (conn.partial.size() - conn.partial_at < kMaxUndecodedBytes) {
        std::size_t have = conn.partial.size();
        conn.partial.resize_and_overwrite(have + kReadChunk, [](char*, std::size_t size) { return size; });
        boost::system::error_code ec;
        std::size_t n = conn.socket.read_some(asio::buffer(conn.partial.data() + have, kReadChunk), ec);
        conn.partial.resize(have + n);
        if (n > 0) conn.undecoded = true;
        if (ec == asio::error::would_block || ec == asio::error::try_again) return;
        if (ec || n == 0) {
            end_read_undecoded(conn);
            return;
        }
    }
}

// Logs in the connection's current span: the loop's span ends with the loop, and a read ahead may
// outlive it (see finish_reading).
asio::awaitable<void> read_ahead(std::shared_ptr<WsConnection> conn) {
    try {
        while (conn->held && !conn->read_ended) {
            if (conn->ready.size() < kMaxReadAhead && conn->ready_bytes < kMaxReadAheadBytes) {
                co_await fill_once(conn);
            } else {
                // Enough messages wait. A client that leaves must still end the wait, and its leaving
                // comes behind what it sent last: the bytes are taken now and then as they are, to be
                // decoded when the loop gets to them. Nothing is left waiting on the socket, so that
                // the loop, once let go, reads on at once. Past the bound on those bytes nothing more
                // is taken, and the socket is only watched for the client's leaving.
                conn->ahead_timer.expires_after(kUndecodedPace);
                boost::system::error_code ec;
                co_await conn->ahead_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!conn->held) continue;
                if (conn->partial.size() - conn->partial_at < kMaxUndecodedBytes) {
                    read_undecoded(*conn);
                } else if (peer_shut_down(conn->socket.native_handle())) {
                    end_read_undecoded(*conn);
                }
            }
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

lsp::Message pop_ready(WsConnection& conn) {
    lsp::Message message = std::move(conn.ready.front().message);
    conn.ready_bytes -= conn.ready.front().bytes;
    conn.ready.pop_front();
    return message;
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

asio::awaitable<std::expected<Upgraded, UpgradeFailure>> accept_websocket(tcp::socket socket, WsBounds bounds) {
    // The upgrade itself (request checks, the answer) is the WebSocket library's; the connection
    // then runs on the socket.
    websocket::stream<tcp::socket> ws(std::move(socket));
    // A connection that never completes its upgrade would hold its descriptor for ever.
    Deadline deadline(ws.next_layer(), bounds.handshake);

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(UpgradeFailure{ws_error_debug(ec), deadline.expired()});

    HeaderMap headers;
    for (const auto& field : request) {
        headers.emplace(ascii_lower(field.name_string()), std::string(field.value()));
    }

    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(UpgradeFailure{ws_error_debug(ec), deadline.expired()});
    if (deadline.expired()) co_return std::unexpected(UpgradeFailure{ws_error_debug(asio::error::timed_out), true});

    auto conn = std::make_shared<WsConnection>(std::move(ws.next_layer()), bounds.write);
    conn->socket.non_blocking(true, ec);
    if (ec) co_return std::unexpected(UpgradeFailure{ws_error_debug(ec), false});
    // A client that sent its first frames right behind the upgrade request must not lose them.
    if (buffer.size() > 0) {
        auto data = buffer.cdata();
        conn->partial.assign(static_cast<const char*>(data.data()), data.size());
        conn->undecoded = true;
    }
    co_return Upgraded{std::move(conn), std::move(headers)};
}

asio::awaitable<std::optional<lsp::Message>> read_client_message(ClientReader& reader) {
    WsConnection& conn = *reader.conn;
    conn.span = reader.span;
    // What was read ahead while the loop was held comes first.
    while (conn.ready.empty() && conn.ahead_running) co_await conn.ahead_idle.notified();
    if (!conn.ready.empty()) co_return pop_ready(conn);
    if (conn.ahead_panic) std::rethrow_exception(std::exchange(conn.ahead_panic, nullptr));
    for (;;) {
        if (conn.read_ended) {
            answer_due_close(conn);
            co_return std::nullopt;
        }
        co_await fill_once(reader.conn);
        if (!conn.ready.empty()) co_return pop_ready(conn);
    }
}

asio::awaitable<std::expected<std::optional<lsp::Message>, TimedOut>> read_client_message_within(
    ClientReader& reader, std::chrono::seconds bound) {
    Deadline deadline(reader.conn->socket, bound);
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
    spawn_detached(conn.socket.get_executor(), read_ahead(reader.conn));
}

bool client_has_left(ClientReader& reader) {
    WsConnection& conn = *reader.conn;
    if (conn.read_ended || !conn.socket.is_open()) return true;
    char byte;
    ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return peer_shut_down(conn.socket.native_handle());  // it may have sent, then left
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void release_connection(ClientReader& reader) {
    WsConnection& conn = *reader.conn;
    conn.held = false;
    conn.on_end = nullptr;
    conn.ahead_timer.cancel();
}

void finish_reading(ClientReader& reader) {
    WsConnection& conn = *reader.conn;
    answer_due_close(conn);
    conn.reader_done = true;
    conn.held = false;
    conn.on_end = nullptr;
    conn.span = nullptr;
    conn.ahead_timer.cancel();
    if (conn.writer_done && conn.ahead_running) close_socket(conn);
}

void close_client_connection(const std::weak_ptr<WsConnection>& weak) {
    auto conn = weak.lock();
    if (!conn) return;
    auto executor = conn->socket.get_executor();
    asio::post(executor, [conn = std::move(conn)] {
        if (conn->close_sent || !conn->socket.is_open()) return;
        queue_close(*conn, ws::close_normal);
        // A client that does not answer the close frame is cut off.
        conn->close_timer.expires_after(conn->write_timeout);
        conn->close_timer.async_wait([weak = std::weak_ptr<WsConnection>(conn)](boost::system::error_code ec) {
            if (ec) return;
            if (auto c = weak.lock()) close_socket(*c);
        });
    });
}

std::expected<std::shared_ptr<WsConnection>, boost::system::error_code> move_connection(
    const std::shared_ptr<WsConnection>& conn, const asio::any_io_executor& executor) {
    if (conn->writing || !conn->out.empty() || conn->close_sent || conn->ahead_running || conn->held) {
        return std::unexpected(boost::system::error_code(asio::error::in_progress));
    }
    boost::system::error_code ec;
    auto protocol = conn->socket.local_endpoint(ec).protocol();
    if (ec) return std::unexpected(ec);
    conn->write_timer.cancel();
    auto fd = conn->socket.release(ec);
    if (ec) return std::unexpected(ec);
    tcp::socket socket(executor);
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(ec);
    }
    socket.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);
    auto moved = std::make_shared<WsConnection>(std::move(socket), conn->write_timeout);
    moved->partial = std::move(conn->partial);
    moved->partial_at = conn->partial_at;
    moved->undecoded = conn->undecoded;
    moved->fragments = std::move(conn->fragments);
    moved->in_fragments = conn->in_fragments;
    moved->fragments_text = conn->fragments_text;
    moved->ready = std::move(conn->ready);
    moved->ready_bytes = conn->ready_bytes;
    moved->read_ended = conn->read_ended;
    moved->close_received = conn->close_received;
    moved->close_due = conn->close_due;
    moved->write_error = conn->write_error;
    return moved;
}

std::size_t read_buffer_capacity(const ClientReader& reader) {
    return reader.conn->partial.capacity() + reader.conn->fragments.capacity();
}

asio::awaitable<boost::system::error_code> write_client_message(ClientWriter& writer, const lsp::Message& message) {
    WsConnection& conn = *writer.conn;
    if (conn.write_error) co_return conn.write_error;
    // Nothing may follow the close frame.
    if (conn.close_sent) co_return boost::system::error_code(websocket::error::closed);
    queue_message(conn, message);
    start_write(writer.conn);
    co_return co_await flush(conn);
}

namespace {

// An item taken from the outbox counts towards a client's close that waits behind it.
void count_taken(WsConnection& conn) {
    if (conn.close_behind_outbox && conn.close_after_items > 0) --conn.close_after_items;
}

// Whether the client's close is due now. (A waiting sender that gave up leaves fewer items than
// were counted.)
bool close_is_next(const WsConnection& conn, const Receiver<lsp::Message>& outbox) {
    return conn.close_behind_outbox && (conn.close_after_items == 0 || outbox.pending() == 0);
}

}  // namespace

asio::awaitable<void> client_writer_task(ClientWriter writer, Receiver<lsp::Message> outbox, log::SpanPtr span) {
    WsConnection& conn = *writer.conn;
    conn.outbox = &outbox;
    // The outbox goes with this frame, also when it ends by an exception.
    struct ForgetOutbox {
        WsConnection& conn;
        ~ForgetOutbox() { conn.outbox = nullptr; }
    } forget_outbox{conn};
    // The frame stays small: an idle client's writer waits here for as long as the client stays.
    std::size_t last_batch = 0;
    for (;;) {
        if (close_is_next(conn, outbox)) queue_close(conn, *std::exchange(conn.close_behind_outbox, std::nullopt));
        conn.writer_in_recv = true;
        std::optional<lsp::Message> message = co_await outbox.recv();
        conn.writer_in_recv = false;
        if (!message) break;
        count_taken(conn);
        // Answers already waiting mean a burst is under way; an answer that had to be waited for
        // goes out at once.
        bool burst = !outbox.waited() || last_batch > 1;
        // Whatever else is queued for the client goes out in the same send. In a burst, the tasks
        // that are ready to run on this thread go first (one of them may be routing more answers
        // to this client), which gathers the burst into one send. The connection may fail or start
        // closing meanwhile, so it is looked at after that.
        if (burst && !conn.write_error && !conn.close_sent) co_await asio::post(asio::use_awaitable);
        boost::system::error_code ec;
        if (conn.write_error) {
            ec = conn.write_error;
        } else if (conn.close_sent) {
            // The proxy is closing this connection: what was still queued is not sent.
            continue;
        } else {
            queue_message(conn, *message);
            std::size_t batch = 1;
            while (batch < kMaxWriteBatch && conn.out.size() < kWriteBatchBytes && !close_is_next(conn, outbox)) {
                std::optional<lsp::Message> more = outbox.try_recv();
                if (!more) break;
                count_taken(conn);
                queue_message(conn, *more);
                ++batch;
            }
            last_batch = batch;
            start_write(writer.conn);
            ec = co_await flush(conn);
        }
        if (ec) {
            TL_ERROR(span.get(), targets::client, "error writing client input: " + ec.message(),
                     log::display("err", ws_error_debug(ec)));
            break;
        }
    }
    // Everything the client was to get has gone out (or the writing failed, and then nothing more
    // goes): a close that waited behind it is answered now.
    if (auto due = std::exchange(conn.close_behind_outbox, std::nullopt)) queue_close(conn, *due);
    TL_INFO(span.get(), targets::client, "client disconnected");
    conn.writer_done = true;
    if (conn.reader_done && conn.ahead_running) close_socket(conn);
}

}  // namespace tl::proxy
