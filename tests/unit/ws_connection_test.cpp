#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/json/parse.hpp>

#include "core/async.hpp"
#include "core/task.hpp"
#include "log_capture.hpp"
#include "protocol/message.hpp"
#include "proxy/ws.hpp"

namespace {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---- the client side -----------------------------------------------------------------------------

// Set once the client's function has returned; the proxy side can hold its connection open until
// then, so that a connection the proxy should have ended by itself shows as one that never ended.
std::atomic<bool> client_done{false};

// A masked client frame built by hand, so that it can break the rules.
std::string client_frame(unsigned first_byte, std::string_view payload, bool masked = true) {
    std::string out;
    out.push_back(static_cast<char>(first_byte));
    unsigned mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(mask_bit | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xFF));
    }
    const unsigned char key[4] = {0x5A, 0x01, 0xC3, 0x7E};
    if (masked) out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(masked ? static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]) : payload[i]);
    }
    return out;
}

std::string text_frame(std::string_view payload) { return client_frame(0x81, payload); }

std::string note(std::string_view method, std::string_view params = "{}") {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
}

// Params of `size` bytes whose content depends on the position, so that a byte moved, lost or
// unmasked with the wrong key shows.
std::string padded_params(std::size_t size) {
    std::string pad(size, 'x');
    for (std::size_t i = 0; i < size; ++i) pad[i] = static_cast<char>('a' + (i * 31 + i / 26) % 26);
    return R"({"pad":")" + pad + R"("})";
}

const std::string kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Sends the upgrade request with `behind` in the same write and reads the answer's head.
void raw_upgrade(tcp::socket& socket, const std::string& behind = {}) {
    asio::write(socket, asio::buffer(kUpgradeRequest + behind));
    std::string head;
    char c;
    while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
        asio::read(socket, asio::buffer(&c, 1));
        head.push_back(c);
    }
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
}

struct ServerFrame {
    bool fin = false;
    unsigned opcode = 0;
    std::string payload;
};

// The next frame the proxy sent; nullopt once the connection has ended.
std::optional<ServerFrame> read_server_frame(tcp::socket& socket) {
    boost::system::error_code ec;
    unsigned char head[2];
    asio::read(socket, asio::buffer(head), ec);
    if (ec) return std::nullopt;
    EXPECT_EQ(head[1] & 0x80, 0) << "a server frame is never masked";
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
        unsigned char ext[8];
        std::size_t n = length == 126 ? 2 : 8;
        asio::read(socket, asio::buffer(ext, n), ec);
        if (ec) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
    }
    ServerFrame frame{(head[0] & 0x80) != 0, head[0] & 0x0Fu, std::string(length, '\0')};
    asio::read(socket, asio::buffer(frame.payload), ec);
    if (ec) return std::nullopt;
    return frame;
}

std::optional<std::uint16_t> close_code(const ServerFrame& frame) {
    if (frame.opcode != 8 || frame.payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(frame.payload[0]) << 8) |
                                      static_cast<unsigned char>(frame.payload[1]));
}

// Reads until the end of the connection, answering the proxy's close as a client does; the close
// frame's code, if one came.
std::optional<std::uint16_t> read_until_end(tcp::socket& socket, bool answer_close = false) {
    std::optional<std::uint16_t> code;
    while (auto frame = read_server_frame(socket)) {
        if (frame->opcode != 8) continue;
        code = close_code(*frame);
        if (answer_close) asio::write(socket, asio::buffer(client_frame(0x88, frame->payload)));
    }
    return code;
}

using Client = std::function<void(tcp::socket&)>;
using ProxySide = std::function<asio::awaitable<void>(tl::proxy::Upgraded&)>;

// A client over a Beast WebSocket stream.
Client beast_client(std::function<void(websocket::stream<tcp::socket&>&)> body) {
    return [body = std::move(body)](tcp::socket& socket) {
        websocket::stream<tcp::socket&> ws(socket);
        ws.handshake("127.0.0.1", "/");
        body(ws);
    };
}

// Runs `client` on its own thread against `proxy` on a one-thread context, over loopback. The proxy
// side must finish; when it is done, its connection goes away with it.
// `send_buffer`, when not 0, is the proxy side's socket send buffer, kept small so that a slow
// client holds up the proxy's writes at once.
void run_pair(const Client& client, const ProxySide& proxy, tl::proxy::WsBounds bounds = {}, int send_buffer = 0) {
    client_done = false;
    std::string client_failure;
    std::exception_ptr proxy_failure;
    bool proxy_done = false;
    std::thread client_thread;
    {
        asio::io_context ctx(1);
        tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        auto port = acceptor.local_endpoint().port();
        client_thread = std::thread([port, &client, &client_failure] {
            try {
                asio::io_context io;
                tcp::socket socket(io);
                socket.connect({asio::ip::make_address("127.0.0.1"), port});
                socket.set_option(tcp::no_delay(true));
                client(socket);
            } catch (const std::exception& e) {
                client_failure = e.what();
            }
            client_done = true;
        });
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
                if (send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
                auto up = co_await tl::proxy::accept_websocket(std::move(socket), bounds);
                if (!up) throw std::runtime_error("upgrade failed: " + up.error().debug);
                co_await proxy(*up);
                proxy_done = true;
            },
            [&](std::exception_ptr e) { proxy_failure = e; });
        ctx.run_for(20s);
    }  // the proxy side is gone: a client still waiting sees its connection end
    client_thread.join();
    EXPECT_EQ(client_failure, "");
    if (proxy_failure) std::rethrow_exception(proxy_failure);
    EXPECT_TRUE(proxy_done) << "the proxy side did not finish";
}

// ---- the proxy side ------------------------------------------------------------------------------

// Waits (boundedly) for the client to finish; false when it did not.
asio::awaitable<bool> client_finishes() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !client_done; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return client_done.load();
}

// Starts the connection's writer task on an outbox of its own; the outbox closes, and the writer
// ends, once the returned sender is dropped.
asio::awaitable<tl::Sender<tl::lsp::Message>> start_writer(tl::proxy::Upgraded& up) {
    auto outbox = tl::make_channel<tl::lsp::Message>(16);
    // The executor first, in a statement of its own: this compiler mishandles temporaries in a
    // full expression that also holds a co_await.
    auto ex = co_await asio::this_coro::executor;
    tl::spawn_detached(ex, tl::proxy::client_writer_task(tl::proxy::ClientWriter{up.conn}, std::move(outbox.second), nullptr));
    co_return std::move(outbox.first);
}

std::string method_of(const tl::lsp::Message& m) {
    if (auto* n = std::get_if<tl::lsp::Notification>(&m)) return n->method;
    return "?";
}

// Reads messages until the connection ends, keeping their methods.
asio::awaitable<std::vector<std::string>> read_all(tl::proxy::ClientReader& reader) {
    std::vector<std::string> methods;
    while (auto m = co_await tl::proxy::read_client_message(reader)) methods.push_back(method_of(*m));
    co_return methods;
}

std::vector<std::string> numbered(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("m" + std::to_string(i));
    return out;
}

// ---- reading -------------------------------------------------------------------------------------

// However the client's bytes are cut into TCP writes, the messages come out whole and in order:
// many in one write, frames behind the upgrade request, a frame begun behind the request and
// finished later, and frames trickling in a byte at a time (the header) and in small pieces.
TEST(WsConnection, MessagesSurviveEveryWayTheBytesArrive) {
    struct Case {
        const char* name;
        std::string behind_request;
        std::vector<std::string> writes;
        std::vector<std::string> expected;
    };
    std::string many;
    for (int i = 0; i < 300; ++i) many += text_frame(note("m" + std::to_string(i)));

    // Lengths with a 7-bit, a 16-bit and a 64-bit header, cut at every byte of the header and in
    // odd-sized pieces of the payload.
    std::vector<std::string> trickle;
    std::vector<std::string> trickled_methods;
    for (std::size_t size : {std::size_t{10}, std::size_t{300}, std::size_t{70000}}) {
        std::string method = "p" + std::to_string(size);
        std::string frame = text_frame(note(method, padded_params(size)));
        std::size_t header = size < 100 ? 6 : size < 60000 ? 8 : 14;
        for (std::size_t i = 0; i < header; ++i) trickle.push_back(frame.substr(i, 1));
        for (std::size_t at = header; at < frame.size(); at += 7777) trickle.push_back(frame.substr(at, 7777));
        trickled_methods.push_back(method);
    }
    std::string begun = text_frame(note("late", padded_params(5000)));

    const Case cases[] = {
        {"many in one write", "", {many}, numbered(300)},
        {"behind the upgrade request", text_frame(note("a")) + text_frame(note("b")), {}, {"a", "b"}},
        {"begun behind the upgrade request",
         text_frame(note("a")) + begun.substr(0, 100),
         {begun.substr(100, 2000), begun.substr(2100)},
         {"a", "late"}},
        {"trickling", "", trickle, trickled_methods},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        run_pair(
            [&](tcp::socket& socket) {
                raw_upgrade(socket, c.behind_request);
                for (const auto& piece : c.writes) {
                    asio::write(socket, asio::buffer(piece));
                    // Pace the pieces so that they arrive in reads of their own.
                    std::this_thread::sleep_for(1ms);
                }
                // Nothing more comes from the client until the proxy closes, so no later read can
                // pick up bytes the proxy failed to decode when they came.
                EXPECT_EQ(read_until_end(socket, true), 1000);
            },
            [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                while (got.size() < c.expected.size()) {
                    auto m = co_await tl::proxy::read_client_message_within(reader, std::chrono::seconds(5));
                    if (!m || !*m) break;
                    got.push_back(method_of(**m));
                }
                tl::proxy::close_client_connection(up.conn);
                for (auto& m : co_await read_all(reader)) got.push_back(m);
            });
        EXPECT_EQ(got, c.expected);
    }
}

// Large messages come out whole, in a single frame or in fragments (with a ping between them).
TEST(WsConnection, LargeAndFragmentedMessagesComeOutWhole) {
    const std::string big = note("big", padded_params(5 * 1024 * 1024));
    const std::string mid = note("mid", padded_params(100 * 1024));
    const std::string parts = note("parts", padded_params(300 * 1024));
    std::vector<std::string> got;
    run_pair(beast_client([&](websocket::stream<tcp::socket&>& ws) {
                 ws.write(asio::buffer(mid));
                 ws.write(asio::buffer(big));
                 ws.write_some(false, asio::buffer(parts.substr(0, 10)));
                 ws.ping("between");
                 ws.write_some(false, asio::buffer(parts.substr(10, 100000)));
                 ws.write_some(true, asio::buffer(parts.substr(100010)));
                 ws.close(websocket::close_code::normal);
             }),
             [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                 tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                 while (auto m = co_await tl::proxy::read_client_message(reader)) {
                     std::string text;
                     tl::lsp::serialize_message(text, *m);
                     got.push_back(text);
                 }
             });
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(got.size() > 0 && got[0] == mid);
    EXPECT_TRUE(got.size() > 1 && got[1] == big);
    EXPECT_TRUE(got.size() > 2 && got[2] == parts);
}

// What the proxy does not relay (binary messages, text that is not JSON, pongs) is skipped and the
// next message is still read; a ping is answered with its own payload.
TEST(WsConnection, SkipsWhatItDoesNotRelayAndAnswersPings) {
    std::vector<std::string> got;
    std::vector<ServerFrame> frames;
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket);
            std::string ping_payload("p\0\xff", 3);
            asio::write(socket, asio::buffer(client_frame(0x82, note("binary")) + text_frame("not json") +
                                             client_frame(0x8A, "pong") + client_frame(0x89, ping_payload) +
                                             text_frame(note("after")) + client_frame(0x88, "")));
            while (auto frame = read_server_frame(socket)) frames.push_back(*frame);
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[0].opcode, 0xAu);
            EXPECT_EQ(frames[0].payload, ping_payload);
            EXPECT_EQ(frames[1].opcode, 8u);
            EXPECT_EQ(frames[1].payload, "") << "a close without a code is answered without one";
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            got = co_await read_all(reader);
        });
    EXPECT_EQ(got, (std::vector<std::string>{"after"}));
}

// A client that breaks the protocol gets a close frame saying why, the messages before the fault
// are still handed out, nothing after it is, and the proxy ends the connection itself.
TEST(WsConnection, FaultyClientIsClosedWithTheMatchingCode) {
    struct Case {
        const char* name;
        std::string fault;
        std::uint16_t code;
    };
    const std::string start = client_frame(0x01, R"({"jsonrpc":"2.0",)");
    const Case cases[] = {
        {"unmasked frame", client_frame(0x81, note("x"), false), 1002},
        {"reserved bit", client_frame(0xC1, note("x")), 1002},
        {"unknown opcode", client_frame(0x83, note("x")), 1002},
        {"continuation without a start", client_frame(0x80, note("x")), 1002},
        {"new message inside a fragmented one", start + text_frame(note("x")), 1002},
        {"ping not final", client_frame(0x09, "p"), 1002},
        {"close with one byte", client_frame(0x88, "\x03"), 1002},
        {"close with a reserved code", client_frame(0x88, "\x03\xed"), 1002},
        {"close with a reason that is not UTF-8", client_frame(0x88, "\x03\xe8\xc3("), 1002},
        {"invalid UTF-8 in a JSON string", text_frame(R"({"jsonrpc":"2.0","method":"a)" "\xff" R"(","params":{}})"),
         1007},
        {"invalid UTF-8 that is not JSON", text_frame("\xc3("), 1007},
        {"invalid UTF-8 split over fragments", start + client_frame(0x80, "\"method\":\"\xc3(\"}"), 1007},
        // Only the header of a frame one byte over 64 MiB: the proxy refuses it without waiting for it.
        {"message over 64 MiB", std::string("\x81\xFF\x00\x00\x00\x00\x04\x00\x00\x01\x01\x02\x03\x04", 14), 1009},
        // A last fragment that takes the message one byte over 64 MiB: refused at its header too.
        {"fragmented message over 64 MiB",
         start + std::string("\x80\xFF\x00\x00\x00\x00\x03\xFF\xFF\xF0\x01\x02\x03\x04", 14), 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tl::testing::LogCapture log("debug");
        std::vector<std::string> got;
        std::optional<std::uint16_t> code;
        std::size_t kept = 0;
        bool ended_by_proxy = false;
        run_pair(
            [&](tcp::socket& socket) {
                raw_upgrade(socket);
                asio::write(socket, asio::buffer(text_frame(note("before")) + c.fault + text_frame(note("after"))));
                code = read_until_end(socket);
            },
            [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                got = co_await read_all(reader);
                kept = tl::proxy::read_buffer_capacity(reader);
                ended_by_proxy = co_await client_finishes();
            });
        EXPECT_EQ(got, (std::vector<std::string>{"before"}));
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(ended_by_proxy) << "the proxy did not end the connection";
        EXPECT_LT(kept, 64u * 1024u) << "the connection kept a buffer for what it refused";
        // The fault is one item the proxy does not relay, noted once.
        EXPECT_EQ(log.count("<- C2P ORIGIN: unknown"), 1u) << log.all();
    }
}

// ---- closing -------------------------------------------------------------------------------------

// The client's close is answered with its own code, the read side ends, and the proxy then ends
// the TCP connection (the client's close waits for that).
TEST(WsConnection, ClientCloseIsAnsweredWithItsCode) {
    std::optional<std::uint16_t> answered;
    bool read_ended = false;
    run_pair(beast_client([&](websocket::stream<tcp::socket&>& ws) {
                 ws.write(asio::buffer(note("hello")));
                 ws.close(websocket::close_reason(4001));
                 answered = static_cast<std::uint16_t>(ws.reason().code);
             }),
             [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                 tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                 auto methods = co_await read_all(reader);
                 EXPECT_EQ(methods, (std::vector<std::string>{"hello"}));
                 read_ended = true;
                 EXPECT_TRUE(co_await client_finishes()) << "the proxy did not end the connection";
             });
    EXPECT_EQ(answered, 4001);
    EXPECT_TRUE(read_ended);
}

// A close that comes in the same read as messages before it is answered only once the loop has
// taken them: what the loop answers them with goes out first (the answer to an initialize that a
// client sent together with its close, say). A loop that ends early answers it too.
TEST(WsConnection, CloseBehindMessagesIsAnsweredAfterThem) {
    for (bool read_to_end : {true, false}) {
        SCOPED_TRACE(read_to_end);
        std::vector<ServerFrame> frames;
        run_pair(
            [&](tcp::socket& socket) {
                raw_upgrade(socket, client_frame(0x81, note("first")) + client_frame(0x81, note("second")) +
                                        client_frame(0x88, std::string("\x0f\xa1", 2)));
                while (auto frame = read_server_frame(socket)) frames.push_back(*frame);
            },
            [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                tl::proxy::ClientWriter writer{up.conn};
                auto first = co_await tl::proxy::read_client_message(reader);
                EXPECT_TRUE(first.has_value());
                EXPECT_FALSE(co_await tl::proxy::write_client_message(writer, *first));
                if (read_to_end) {
                    auto second = co_await tl::proxy::read_client_message(reader);
                    EXPECT_TRUE(second.has_value());
                    EXPECT_FALSE(co_await tl::proxy::write_client_message(writer, *second));
                    EXPECT_FALSE(co_await tl::proxy::read_client_message(reader));
                } else {
                    tl::proxy::finish_reading(reader);
                }
                EXPECT_TRUE(co_await client_finishes()) << "the proxy did not end the connection";
            });
        std::vector<std::string> got;
        for (const auto& f : frames) got.push_back(f.opcode == 8 ? "close " + std::to_string(*close_code(f)) : f.payload);
        std::vector<std::string> want{note("first")};
        if (read_to_end) want.push_back(note("second"));
        want.push_back("close 4001");
        EXPECT_EQ(got, want);
    }
}

// The answers the loop gave to the messages before a client's close (a pong, the proxy's own
// answers) are still in the writer's outbox when the loop reaches the close; they go out before the
// close's answer, not lost behind it.
TEST(WsConnection, AnswersQueuedBeforeAClientsCloseGoOutFirst) {
    std::vector<ServerFrame> frames;
    std::string sent;
    for (int i = 0; i < 5; ++i) sent += client_frame(0x81, note("m" + std::to_string(i)));
    sent += client_frame(0x88, std::string("\x0f\xa1", 2));
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket, sent);
            while (auto frame = read_server_frame(socket)) frames.push_back(*frame);
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            {
                auto tx = co_await start_writer(up);
                while (auto m = co_await tl::proxy::read_client_message(reader)) {
                    EXPECT_TRUE(co_await tx.send(std::move(*m)));
                }
                tl::proxy::finish_reading(reader);
            }
            EXPECT_TRUE(co_await client_finishes()) << "the proxy did not end the connection";
        });
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(f.opcode == 8 ? "close " + std::to_string(*close_code(f)) : f.payload);
    std::vector<std::string> want;
    for (int i = 0; i < 5; ++i) want.push_back(note("m" + std::to_string(i)));
    want.push_back("close 4001");
    EXPECT_EQ(got, want);
}

// The proxy closes with "normal"; the connection ends once the client has answered.
TEST(WsConnection, ProxyCloseEndsTheConnectionWhenTheClientAnswers) {
    boost::system::error_code client_ec;
    std::optional<std::uint16_t> received;
    run_pair(beast_client([&](websocket::stream<tcp::socket&>& ws) {
                 ws.write(asio::buffer(note("hello")));
                 boost::beast::flat_buffer b;
                 ws.read(b, client_ec);  // answers the close and waits for the end of the connection
                 received = static_cast<std::uint16_t>(ws.reason().code);
             }),
             [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                 tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                 auto first = co_await tl::proxy::read_client_message(reader);
                 EXPECT_TRUE(first.has_value());
                 tl::proxy::close_client_connection(up.conn);
                 auto next = co_await tl::proxy::read_client_message(reader);
                 EXPECT_FALSE(next.has_value());
                 EXPECT_TRUE(co_await client_finishes()) << "the proxy did not end the connection";
             });
    EXPECT_EQ(client_ec, websocket::error::closed);
    EXPECT_EQ(received, 1000);
}

// ---- writing -------------------------------------------------------------------------------------

// Everything the writer task takes from a small outbox arrives whole and in order, large
// messages among small ones included.
TEST(WsConnection, WriterTaskDeliversTheOutboxInOrder) {
    constexpr int kCount = 400;
    auto params_of = [](int i) { return padded_params(i % 50 == 0 ? 200 * 1024 : static_cast<std::size_t>(i * 13 % 300)); };
    std::vector<std::string> received;
    run_pair(beast_client([&](websocket::stream<tcp::socket&>& ws) {
                 boost::beast::flat_buffer b;
                 for (int i = 0; i < kCount; ++i) {
                     ws.read(b);
                     received.push_back(boost::beast::buffers_to_string(b.data()));
                     b.consume(b.size());
                 }
                 ws.close(websocket::close_code::normal);
             }),
             [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                 tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                 {
                     auto tx = co_await start_writer(up);
                     for (int i = 0; i < kCount; ++i) {
                         auto params = boost::json::parse(params_of(i));
                         tl::lsp::Message m = tl::lsp::Notification{"m" + std::to_string(i), std::move(params)};
                         EXPECT_TRUE(co_await tx.send(std::move(m)));
                     }
                 }
                 co_await read_all(reader);
             });
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(received[i], note("m" + std::to_string(i), params_of(i))) << i;
    }
}

// A ping that comes while a large message is going out is answered after that message, never
// inside its frame.
TEST(WsConnection, PongGoesBetweenWholeFrames) {
    const std::string big_params = padded_params(6 * 1024 * 1024);
    std::vector<ServerFrame> frames;
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket);
            asio::write(socket, asio::buffer(text_frame(note("go"))));
            // The first bytes of the large message show that its write is under way.
            unsigned char head[2];
            asio::read(socket, asio::buffer(head));
            asio::write(socket, asio::buffer(client_frame(0x89, "mid-write")));
            std::uint64_t length = 0;
            unsigned char ext[8];
            asio::read(socket, asio::buffer(ext));
            for (unsigned char b : ext) length = (length << 8) | b;
            std::string payload(length, '\0');
            asio::read(socket, asio::buffer(payload));
            frames.push_back({true, head[0] & 0x0Fu, std::move(payload)});
            if (auto pong = read_server_frame(socket)) frames.push_back(*pong);
            asio::write(socket, asio::buffer(client_frame(0x88, "\x03\xe8")));
            read_until_end(socket);
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            auto go = co_await tl::proxy::read_client_message(reader);
            EXPECT_TRUE(go.has_value());
            tl::proxy::ClientWriter writer{up.conn};
            tl::lsp::Message big = tl::lsp::Notification{"big", boost::json::parse(big_params)};
            auto ex = co_await asio::this_coro::executor;
            tl::spawn_detached(ex, [](tl::proxy::ClientWriter w, tl::lsp::Message m) -> asio::awaitable<void> {
                auto ec = co_await tl::proxy::write_client_message(w, m);
                EXPECT_FALSE(ec) << ec.message();
            }(writer, std::move(big)));
            co_await read_all(reader);
        });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 1u);
    EXPECT_EQ(frames[0].payload, note("big", big_params));
    EXPECT_EQ(frames[1].opcode, 0xAu);
    EXPECT_EQ(frames[1].payload, "mid-write");
}

// A client that pings without reading gets no queue of pongs: while a write waits, only the answer
// to the latest ping is kept, and that is the one that goes out.
TEST(WsConnection, PingFloodKeepsOnlyTheLatestPong) {
    constexpr int kPings = 20000;
    auto payload = [](int i) { return "ping " + std::to_string(i) + std::string(100, '.'); };
    int pongs = 0;
    std::string last_pong;
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket);
            socket.set_option(asio::socket_base::receive_buffer_size(4096));
            std::string flood;
            for (int i = 0; i < kPings; ++i) flood += client_frame(0x89, payload(i));
            asio::write(socket, asio::buffer(flood + client_frame(0x88, "\x03\xe8")));
            while (auto frame = read_server_frame(socket)) {
                if (frame->opcode != 0xA) continue;
                ++pongs;
                last_pong = frame->payload;
            }
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            co_await read_all(reader);
        });
    EXPECT_GE(pongs, 1);
    EXPECT_LT(pongs, kPings / 2);
    EXPECT_EQ(last_pong, payload(kPings - 1));
}

// A client that pings all the time keeps pongs coming out, but a message written meanwhile is done
// once its own bytes are out: the writer is not held up waiting for the pongs to stop.
TEST(WsConnection, WritesFinishWhileTheClientKeepsPinging) {
    constexpr int kMessages = 10;
    // The pinging stops by itself after this many pings, so a writer held up shows as a failure
    // rather than a hang. A write takes a few turns of the proxy's thread, and each turn reads at
    // most a chunk of pings: the messages need far fewer pings than this.
    constexpr long kMaxPings = 5'000'000;
    std::atomic<bool> stop{false};
    std::atomic<long> pinged{0};
    int texts = 0;
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket);
            std::thread pinger([&] {
                std::string burst;
                for (int i = 0; i < 64; ++i) burst += client_frame(0x89, "x");
                boost::system::error_code ec;
                while (!stop && pinged < kMaxPings) {
                    asio::write(socket, asio::buffer(burst), ec);
                    if (ec) return;
                    pinged += 64;
                }
                asio::write(socket, asio::buffer(client_frame(0x88, "\x03\xe8")), ec);
            });
            while (auto frame = read_server_frame(socket)) {
                if (frame->opcode == 1 && ++texts == kMessages) stop = true;
            }
            stop = true;
            pinger.join();
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            auto ex = co_await asio::this_coro::executor;
            tl::spawn_detached(ex, [](tl::proxy::ClientReader r) -> asio::awaitable<void> {
                co_await read_all(r);
            }(reader));
            tl::proxy::ClientWriter writer{up.conn};
            for (int i = 0; i < kMessages; ++i) {
                tl::lsp::Message m = tl::lsp::Notification{"m", nullptr};
                auto ec = co_await tl::proxy::write_client_message(writer, m);
                EXPECT_FALSE(ec) << ec.message();
            }
            EXPECT_TRUE(co_await client_finishes());
        });
    EXPECT_EQ(texts, kMessages);
    EXPECT_LT(pinged.load(), kMaxPings) << "the writes waited for the pings to stop";
}

// Once the proxy has sent its close frame nothing follows it, not even messages the writer task
// had taken from its outbox just before. The close is asked for at each of the first turns of the
// writer task, so that one of them falls between its taking a burst and writing it.
TEST(WsConnection, NothingFollowsTheCloseFrame) {
    for (int turns = 0; turns < 8; ++turns) {
        SCOPED_TRACE(turns);
        std::vector<ServerFrame> frames;
        run_pair(
            [&](tcp::socket& socket) {
                raw_upgrade(socket);
                while (auto frame = read_server_frame(socket)) {
                    frames.push_back(*frame);
                    if (frame->opcode == 8) asio::write(socket, asio::buffer(client_frame(0x88, frame->payload)));
                }
            },
            [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
                auto outbox = tl::make_channel<tl::lsp::Message>(16);
                auto ex = co_await asio::this_coro::executor;
                for (int i = 0; i < 4; ++i) {
                    tl::lsp::Message m = tl::lsp::Notification{"m" + std::to_string(i), nullptr};
                    EXPECT_TRUE(co_await outbox.first.send(std::move(m)));
                }
                // The close is asked for by a handler queued ahead of the writer task's first turn,
                // after `turns` turns of its own.
                std::function<void(int)> close_after = [&](int n) {
                    if (n == 0) return tl::proxy::close_client_connection(up.conn);
                    asio::post(ex, [&close_after, n] { close_after(n - 1); });
                };
                close_after(turns);
                tl::spawn_detached(ex, tl::proxy::client_writer_task(tl::proxy::ClientWriter{up.conn},
                                                                     std::move(outbox.second), nullptr));
                tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
                co_await read_all(reader);
            });
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, 8u);
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_NE(frames[i].opcode, 8u) << i;
    }
}

// A client that stops reading makes the writer fail once a write has taken longer than the bound;
// later writes fail at once with the same error.
TEST(WsConnection, WriteBoundEndsAWriterWhoseClientStoppedReading) {
    boost::system::error_code later;
    std::atomic<bool> writer_ended{false};
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket);
            // Never reads; waits for the proxy to give up (boundedly, so that a writer that never
            // gives up fails the test rather than hanging it).
            for (int i = 0; i < 3000 && !writer_ended; ++i) std::this_thread::sleep_for(5ms);
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            auto outbox = tl::make_channel<tl::lsp::Message>(16);
            auto ex = co_await asio::this_coro::executor;
            auto task = [](tl::proxy::ClientWriter w, tl::Receiver<tl::lsp::Message> rx,
                           std::atomic<bool>& ended) -> asio::awaitable<void> {
                co_await tl::proxy::client_writer_task(std::move(w), std::move(rx), nullptr);
                ended = true;
            };
            tl::spawn_detached(ex, task(tl::proxy::ClientWriter{up.conn}, std::move(outbox.second), writer_ended));
            const auto params = boost::json::parse(padded_params(1024 * 1024));
            // Each send waits while the outbox is full; it fails once the writer has ended.
            for (int i = 0; i < 1000; ++i) {
                tl::lsp::Message m = tl::lsp::Notification{"m", params};
                if (!co_await outbox.first.send(std::move(m))) break;
            }
            asio::steady_timer timer(ex);
            for (int i = 0; i < 2000 && !writer_ended; ++i) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            EXPECT_TRUE(writer_ended);
            tl::proxy::ClientWriter writer{up.conn};
            tl::lsp::Message m = tl::lsp::Notification{"late", nullptr};
            later = co_await tl::proxy::write_client_message(writer, m);
            writer_ended = true;  // lets the client go in any case
        },
        {std::chrono::seconds(30), std::chrono::seconds(1)});
    EXPECT_EQ(later, boost::system::error_code(asio::error::timed_out));
}

// The write bound counts from the last progress: a client that reads slowly but all the time gets
// a message that takes far longer than the bound to write.
TEST(WsConnection, WriteBoundSparesAClientThatReadsSlowly) {
    constexpr std::size_t kSize = 256 * 1024;
    boost::system::error_code result = asio::error::would_block;
    run_pair(
        [&](tcp::socket& socket) {
            socket.set_option(asio::socket_base::receive_buffer_size(4096));
            raw_upgrade(socket);
            std::size_t got = 0;
            char buf[4096];
            boost::system::error_code ec;
            while (got < kSize && !ec) {
                got += socket.read_some(asio::buffer(buf), ec);
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_GE(got, kSize);
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientWriter writer{up.conn};
            tl::lsp::Message m = tl::lsp::Notification{"big", boost::json::parse(padded_params(kSize))};
            result = co_await tl::proxy::write_client_message(writer, m);
            EXPECT_TRUE(co_await client_finishes());
        },
        {std::chrono::seconds(30), std::chrono::seconds(1)}, 4096);
    EXPECT_EQ(result, boost::system::error_code());
}

// ---- moving --------------------------------------------------------------------------------------

// A connection moved to another context keeps what it has read and not yet handed out (a whole
// message and a frame in part) and works there, both ways.
TEST(WsConnection, MovedConnectionKeepsWhatItHasRead) {
    const std::string third = text_frame(note("three", padded_params(3000)));
    std::vector<std::string> got;
    std::optional<ServerFrame> reply;
    asio::io_context other(1);
    auto guard = asio::make_work_guard(other);
    std::thread other_thread([&] { other.run(); });
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket);
            asio::write(socket, asio::buffer(text_frame(note("one")) + text_frame(note("two")) + third.substr(0, 1000)));
            reply = read_server_frame(socket);  // sent from the new context once it has read "two"
            asio::write(socket, asio::buffer(third.substr(1000) + client_frame(0x88, "\x03\xe8")));
            read_until_end(socket);
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            auto first = co_await tl::proxy::read_client_message(reader);
            if (first) got.push_back(method_of(*first));
            auto moved = tl::proxy::move_connection(up.conn, other.get_executor());
            EXPECT_TRUE(moved.has_value());
            if (!moved) co_return;
            reader.conn.reset();
            up.conn.reset();
            auto rest = [](std::shared_ptr<tl::proxy::WsConnection> conn,
                           std::vector<std::string>& out) -> asio::awaitable<void> {
                tl::proxy::ClientReader r{conn, std::string("c"), nullptr};
                // Bounded: a message the move lost must not leave the client waiting for ever.
                auto two = co_await tl::proxy::read_client_message_within(r, std::chrono::seconds(5));
                if (two && *two) out.push_back(method_of(**two));
                tl::proxy::ClientWriter w{conn};
                tl::lsp::Message answer = tl::lsp::Notification{"answer", nullptr};
                auto ec = co_await tl::proxy::write_client_message(w, answer);
                EXPECT_FALSE(ec) << ec.message();
                for (auto& m : co_await read_all(r)) out.push_back(m);
            };
            auto task = rest(std::move(*moved), got);
            co_await asio::co_spawn(other, std::move(task), asio::use_awaitable);
        });
    guard.reset();
    other_thread.join();
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload, note("answer", "null"));
}

// While a write is in progress the connection cannot move; once it is done, it can.
TEST(WsConnection, MoveIsRefusedWhileWriting) {
    const std::string big_params = padded_params(8 * 1024 * 1024);
    std::optional<boost::system::error_code> refused;
    bool moved_after = false;
    std::atomic<bool> may_read{false};
    bool written = false;
    run_pair(
        [&](tcp::socket& socket) {
            raw_upgrade(socket);
            while (!may_read) std::this_thread::sleep_for(1ms);
            auto frame = read_server_frame(socket);
            EXPECT_TRUE(frame && frame->payload == note("big", big_params));
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            tl::lsp::Message big = tl::lsp::Notification{"big", boost::json::parse(big_params)};
            auto write = [](tl::proxy::ClientWriter w, tl::lsp::Message m, bool& done) -> asio::awaitable<void> {
                auto ec = co_await tl::proxy::write_client_message(w, m);
                EXPECT_FALSE(ec) << ec.message();
                done = true;
            };
            tl::spawn_detached(ex, write(tl::proxy::ClientWriter{up.conn}, std::move(big), written));
            co_await asio::post(ex, asio::use_awaitable);  // the write starts
            auto during = tl::proxy::move_connection(up.conn, ex);
            if (!during) refused = during.error();
            may_read = true;
            asio::steady_timer timer(ex);
            for (int i = 0; i < 2000 && !written; ++i) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto after = tl::proxy::move_connection(up.conn, ex);
            moved_after = after.has_value();
        });
    EXPECT_EQ(refused, boost::system::error_code(asio::error::in_progress));
    EXPECT_TRUE(moved_after);
}

}  // namespace
