#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "core/task.hpp"
#include "log_capture.hpp"
#include "proxy/client_loop.hpp"
#include "proxy/routing.hpp"
#include "proxy/ws.hpp"
#include "test_service.hpp"

namespace {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

struct LoopOutcome {
    bool panicked = false;
    // The registered entries after the loop, by port: their connection serials.
    std::map<std::uint16_t, std::uint64_t> clients;
};

// Runs one client loop over a real WebSocket connection: the IDE side sends `first` (if any) and
// then waits until the proxy side goes away. Before the loop starts, port 7 is registered for
// connection `registered`; the loop itself is connection 1. The service's configuration is the one
// `env` names.
LoopOutcome run_loop(std::optional<std::string> first, std::uint64_t registered,
                     std::optional<std::string> env = std::string("desktop")) {
    asio::io_context ctx(1);
    auto service = tl::testing::make_service(ctx.get_executor(), env);
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();

    std::thread ide([port, first] {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", "/");
        if (first) {
            ws.write(asio::buffer(*first));
            boost::beast::flat_buffer b;
            boost::system::error_code ec;
            ws.read(b, ec);  // until the proxy side goes away
        } else {
            ws.close(websocket::close_code::normal);
        }
    });

    auto instance = std::make_shared<tl::proxy::Instance>();
    auto queue = tl::make_channel<tl::lsp::Message>(64);
    instance->server_tx = std::move(queue.first);
    LoopOutcome outcome;

    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto up = co_await tl::proxy::accept_websocket(std::move(socket));
            if (!up) co_return;
            auto outbox = tl::make_channel<tl::lsp::Message>(16);
            tl::proxy::ClientEntry entry;
            entry.client_id = "c";
            entry.outbox = std::move(outbox.first);
            entry.port = 7;
            entry.connection = 1;
            tl::proxy::ClientEntry registered_entry = entry;
            registered_entry.connection = registered;
            instance->clients.add(std::move(registered_entry));
            tl::proxy::ClientReader reader{up->conn, std::string("c"), nullptr};
            try {
                co_await tl::proxy::run_client_loop(std::move(reader), std::move(entry), instance, service, nullptr);
            } catch (const tl::Panic&) {
                outcome.panicked = true;
            }
            for (const auto& e : instance->clients.all()) outcome.clients[e->port] = e->connection;
        },
        [](std::exception_ptr) {});
    ctx.run_for(std::chrono::seconds(20));
    ctx.stop();
    ide.join();
    return outcome;
}

// The loop's task ends through the panic path (here: an "initialize" whose configuration cannot
// load, as the environment name matches no document); the client must still be unregistered, or
// its instance would keep a dead client and never be retired.
TEST(ClientLoop, PanicStillUnregistersTheClient) {
    auto out = run_loop(
        R"({"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"xAppId":"a","sessionID":"s"}},"id":1})", 1,
        std::string("none"));
    EXPECT_TRUE(out.panicked);
    EXPECT_TRUE(out.clients.empty());
}

// A newer connection from the same port has replaced this loop's entry: the old loop's clean-up
// leaves the new entry alone.
TEST(ClientLoop, CleanUpRemovesOnlyItsOwnConnection) {
    auto out = run_loop(std::nullopt, 2);
    EXPECT_FALSE(out.panicked);
    EXPECT_EQ(out.clients, (std::map<std::uint16_t, std::uint64_t>{{7, 2}}));
    out = run_loop(std::nullopt, 1);
    EXPECT_TRUE(out.clients.empty());
}

}  // namespace

namespace {

// A server that stops reading its input must not hold a sender that keeps the client lock for
// ever: the bounded send gives up, and it still delivers once there is room within the bound.
TEST(ServerQueue, BoundedSendGivesUpOnAFullQueueAndDeliversWhenRoomComes) {
    asio::io_context ctx(1);
    auto instance = std::make_shared<tl::proxy::Instance>();
    auto queue = tl::make_channel<tl::lsp::Message>(1);
    instance->server_tx = std::move(queue.first);
    auto& rx = queue.second;
    std::optional<bool> stuck, freed;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            tl::lsp::Message first = tl::lsp::Notification{"a", nullptr};
            co_await instance->server_tx.send(std::move(first));  // the queue is now full
            tl::lsp::Message second = tl::lsp::Notification{"b", nullptr};
            stuck = co_await tl::proxy::send_to_server_within(instance, std::move(second), nullptr,
                                                              std::chrono::milliseconds(50));
            asio::steady_timer later(ctx, std::chrono::milliseconds(30));
            later.async_wait([&](boost::system::error_code) { (void)rx.try_recv(); });
            tl::lsp::Message third = tl::lsp::Notification{"c", nullptr};
            freed = co_await tl::proxy::send_to_server_within(instance, std::move(third), nullptr,
                                                              std::chrono::seconds(10));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ctx.run();
    EXPECT_EQ(stuck, false);
    EXPECT_EQ(freed, true);
    auto left = rx.try_recv();
    ASSERT_TRUE(left);
    EXPECT_EQ(std::get<tl::lsp::Notification>(*left).method, "c");
}

}  // namespace

namespace {

// An IDE on its own thread against a proxy-side coroutine on a one-thread context, over a real
// loopback WebSocket connection: `ide` gets the client stream, `proxy` the upgraded connection.
void with_connection(const std::function<void(websocket::stream<tcp::socket>&)>& ide,
                     const std::function<asio::awaitable<void>(tl::proxy::Upgraded&)>& proxy) {
    asio::io_context ctx(1);
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    std::thread ide_thread([port, &ide] {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", "/");
        ide(ws);
    });
    std::exception_ptr failure;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto up = co_await tl::proxy::accept_websocket(std::move(socket));
            if (up) co_await proxy(*up);
        },
        [&](std::exception_ptr e) { failure = e; });
    ctx.run_for(std::chrono::seconds(20));
    ctx.stop();
    ide_thread.join();
    if (failure) std::rethrow_exception(failure);
}

std::string notification_text(std::string_view method, std::string_view params) {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
}

// One large message must not leave its connection holding a buffer of that size for good.
TEST(ClientTransport, ReadBufferGivesBackTheMemoryOfALargeMessage) {
    const std::string pad(5 * 1024 * 1024, 'x');
    std::vector<std::size_t> capacities;
    std::vector<std::size_t> pads;
    with_connection(
        [&](websocket::stream<tcp::socket>& ws) {
            for (std::size_t size : {std::size_t{100}, pad.size(), std::size_t{100}}) {
                ws.write(asio::buffer(notification_text("m", R"({"pad":")" + pad.substr(0, size) + R"("})")));
            }
            boost::beast::flat_buffer b;
            boost::system::error_code ec;
            ws.read(b, ec);  // until the proxy side goes away
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            for (int i = 0; i < 3; ++i) {
                auto m = co_await tl::proxy::read_client_message(reader);
                if (!m) co_return;
                pads.push_back(std::get<tl::lsp::Notification>(*m).params.get().at("pad").as_string().size());
                capacities.push_back(tl::proxy::read_buffer_capacity(reader));
            }
        });
    EXPECT_EQ(pads, (std::vector<std::size_t>{100, pad.size(), 100}));
    ASSERT_EQ(capacities.size(), 3u);
    EXPECT_LE(capacities[1], 1024u * 1024u);
    EXPECT_LE(capacities[2], 1024u * 1024u);
}

// A didOpen of a client that is still there waits for room in the server's queue as long as that
// takes, like the client's other messages, and is not dropped after the send bound: a document the
// server was never told of would stay unknown there while the client works in it.
TEST(ClientLoop, APresentClientsDidOpenWaitsForRoomBeyondTheBound) {
    tl::testing::LogCapture log("warn");
    auto instance = std::make_shared<tl::proxy::Instance>();
    instance->key = "key-1";
    instance->send_bound = std::chrono::seconds(1);
    auto queue = tl::make_channel<tl::lsp::Message>(1);
    instance->server_tx = std::move(queue.first);
    auto& rx = queue.second;
    const std::string did_open = notification_text(
        "textDocument/didOpen", R"({"textDocument":{"uri":"file:///a.ts","languageId":"ts","version":1,"text":""}})");
    const std::string ping = notification_text("$/ping", "{}");
    std::vector<std::string> delivered;

    with_connection(
        [&](websocket::stream<tcp::socket>& ws) {
            ws.write(asio::buffer(did_open));
            ws.write(asio::buffer(ping));
            // The didOpen waits in line behind the filler, longer than the bound; then the server
            // catches up.
            for (int i = 0; i < 1000 && rx.pending() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(rx.pending(), 2u) << "the didOpen did not line up behind the filler";
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            (void)rx.try_recv();
            boost::beast::flat_buffer b;
            ws.read(b);  // the $/pong: the didOpen has been handled
            ws.close(websocket::close_code::normal);
        },
        [&](tl::proxy::Upgraded& up) -> asio::awaitable<void> {
            tl::lsp::Message filler = tl::lsp::Notification{"filler", nullptr};
            co_await instance->server_tx.send(std::move(filler));  // the queue is full
            auto outbox = tl::make_channel<tl::lsp::Message>(16);
            auto ex = co_await asio::this_coro::executor;
            tl::proxy::ClientWriter writer{up.conn};
            tl::spawn_detached(ex, tl::proxy::client_writer_task(std::move(writer), std::move(outbox.second), nullptr));
            tl::proxy::ClientEntry entry;
            entry.outbox = std::move(outbox.first);
            entry.port = 7;
            entry.connection = 1;
            instance->clients.add(entry);
            tl::proxy::ClientReader reader{up.conn, std::string("c"), nullptr};
            auto service = tl::testing::make_service(ex);
            co_await tl::proxy::run_client_loop(std::move(reader), std::move(entry), instance, service, nullptr);
            while (auto m = rx.try_recv()) {
                if (auto* n = std::get_if<tl::lsp::Notification>(&*m)) delivered.push_back(n->method);
            }
        });
    // The didOpen got in; the clean-up's didClose then found the queue full again and, the client
    // having gone, was dropped after the bound.
    EXPECT_EQ(delivered, (std::vector<std::string>{"textDocument/didOpen"}));
    EXPECT_EQ(log.count(R"(message dropped method="textDocument/didOpen")"), 0u) << log.all();
    EXPECT_EQ(log.count(R"(server is not reading its input, message dropped method="textDocument/didClose" instance="key-1")"),
              1u)
        << log.all();
}

// An instance whose server queue holds one message, with two clients registered (ports 7 and 8).
struct TwoClients {
    std::shared_ptr<tl::proxy::Instance> instance = std::make_shared<tl::proxy::Instance>();
    tl::Receiver<tl::lsp::Message> rx;
    tl::proxy::ClientEntry a, b;

    explicit TwoClients(std::chrono::seconds send_bound) {
        instance->key = "key-1";
        instance->send_bound = send_bound;
        auto queue = tl::make_channel<tl::lsp::Message>(1);
        instance->server_tx = std::move(queue.first);
        rx = std::move(queue.second);
        a.port = 7;
        a.connection = 1;
        b.port = 8;
        b.connection = 2;
        instance->clients.add(a);
        instance->clients.add(b);
    }
};

// A didOpen that never got into the server's queue (sent without a client to wait for, within the
// bound) is reported with its method and instance, and the document is not recorded as open: the
// next client's didOpen of it is sent.
TEST(ClientLoop, ADidOpenThatNeverGotInIsForgotten) {
    tl::testing::LogCapture log("warn");
    asio::io_context ctx;
    TwoClients t(std::chrono::seconds(1));
    auto& [instance, rx, a, b] = t;
    std::vector<std::string> delivered;
    tl::spawn_detached(ctx.get_executor(), [](std::shared_ptr<tl::proxy::Instance> instance,
                                              tl::Receiver<tl::lsp::Message>& rx, const tl::proxy::ClientEntry& a,
                                              const tl::proxy::ClientEntry& b,
                                              std::vector<std::string>& delivered) -> asio::awaitable<void> {
        tl::lsp::DidOpenTextDocumentParams params;
        params.text_document.uri = "file:///a.ts";
        tl::lsp::Message filler = tl::lsp::Notification{"filler", nullptr};
        co_await instance->server_tx.send(std::move(filler));  // the queue is full
        co_await tl::proxy::open_document(a, instance, params, nullptr);
        (void)rx.try_recv();  // the server catches up
        co_await tl::proxy::open_document(b, instance, params, nullptr);
        while (auto m = rx.try_recv()) delivered.push_back(std::get<tl::lsp::Notification>(*m).method);
    }(instance, rx, a, b, delivered));
    ctx.run_for(std::chrono::seconds(10));
    EXPECT_EQ(delivered, (std::vector<std::string>{"textDocument/didOpen"}));
    EXPECT_EQ(log.count(R"(server is not reading its input, message dropped method="textDocument/didOpen" instance="key-1")"),
              1u)
        << log.all();
}

// A message that found the server queue full keeps its place among the senders waiting for room:
// one that another client sends later does not overtake it.
asio::awaitable<void> send_within(std::shared_ptr<tl::proxy::Instance> instance, std::string method) {
    tl::lsp::Message m = tl::lsp::Notification{std::move(method), nullptr};
    EXPECT_TRUE(co_await tl::proxy::send_to_server_within(instance, std::move(m), nullptr, std::chrono::seconds(5)));
}
asio::awaitable<void> send_waiting(std::shared_ptr<tl::proxy::Instance> instance, std::string method) {
    tl::lsp::Message m = tl::lsp::Notification{std::move(method), nullptr};
    EXPECT_TRUE(co_await instance->server_tx.send(std::move(m)));
}

TEST(ClientLoop, MessageWaitingForRoomKeepsItsPlace) {
    asio::io_context ctx;
    auto instance = std::make_shared<tl::proxy::Instance>();
    instance->key = "key-1";
    auto queue = tl::make_channel<tl::lsp::Message>(1);
    instance->server_tx = std::move(queue.first);
    std::vector<std::string> order;
    tl::spawn_detached(ctx.get_executor(), [](std::shared_ptr<tl::proxy::Instance> instance,
                                              tl::Receiver<tl::lsp::Message>& rx,
                                              std::vector<std::string>& order) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tl::lsp::Message filler = tl::lsp::Notification{"filler", nullptr};
        co_await instance->server_tx.send(std::move(filler));  // the queue is full
        tl::spawn_detached(ex, send_within(instance, "first"));
        for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
        tl::spawn_detached(ex, send_waiting(instance, "second"));
        for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
        for (int i = 0; i < 3; ++i) {
            auto m = co_await rx.recv();
            if (!m) break;
            order.push_back(std::get<tl::lsp::Notification>(*m).method);
        }
    }(instance, queue.second, order));
    ctx.run_for(std::chrono::seconds(10));
    EXPECT_EQ(order, (std::vector<std::string>{"filler", "first", "second"}));
}

}  // namespace

namespace {

// The last closer's didClose finds the server queue full and waits for room after the table call;
// another client then opens the same document. The close was decided first, so the server must see
// it first: the other way round the document would end up closed on the server while a client has
// it open.
TEST(ClientLoop, DidCloseWaitingForRoomStaysAheadOfTheNextDidOpen) {
    asio::io_context ctx;
    TwoClients t(std::chrono::seconds(5));
    auto& [instance, rx, a, b] = t;
    const std::string uri = "file:///a.ts";
    std::vector<std::string> order;
    tl::spawn_detached(ctx.get_executor(), [](std::shared_ptr<tl::proxy::Instance> instance,
                                              tl::Receiver<tl::lsp::Message>& rx, const tl::proxy::ClientEntry& a,
                                              const tl::proxy::ClientEntry& b, const std::string& uri,
                                              std::vector<std::string>& order) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tl::lsp::DidOpenTextDocumentParams params;
        params.text_document.uri = uri;
        co_await tl::proxy::open_document(a, instance, params, nullptr);
        (void)co_await rx.recv();  // the first didOpen
        tl::lsp::Message filler = tl::lsp::Notification{"filler", nullptr};
        co_await instance->server_tx.send(std::move(filler));  // the queue is full

        std::vector<tl::proxy::WaitingNotice> waiting;
        EXPECT_TRUE(instance->clients.close(a.port, a.connection, uri,
                                            tl::proxy::queue_did_close(instance, nullptr, ex, waiting)));
        EXPECT_EQ(waiting.size(), 1u);
        tl::spawn_detached(ex, tl::proxy::open_document(b, instance, params, nullptr));
        for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
        tl::spawn_detached(ex, [](std::shared_ptr<tl::proxy::Instance> instance,
                                  std::vector<tl::proxy::WaitingNotice> waiting) -> asio::awaitable<void> {
            co_await tl::proxy::send_waiting_closes(instance, waiting, nullptr);
        }(instance, std::move(waiting)));
        for (int i = 0; i < 3; ++i) {
            auto m = co_await rx.recv();
            if (!m) break;
            order.push_back(std::get<tl::lsp::Notification>(*m).method);
        }
    }(instance, rx, a, b, uri, order));
    ctx.run_for(std::chrono::seconds(10));
    EXPECT_EQ(order, (std::vector<std::string>{"filler", "textDocument/didClose", "textDocument/didOpen"}));
}

}  // namespace

// The report of a completion request says how long ago it was triggered, exactly, whatever
// trigger time the client sent.
TEST(CompletionReport, TellsHowLongAgoTheRequestWasTriggered) {
    using tl::proxy::completion_report_text;
    auto request = [](const char* params) {
        return tl::lsp::Request{"code/get_completion", boost::json::parse(params), tl::lsp::RequestId(7)};
    };
    auto req = request(R"({"triggerTs":1000})");
    EXPECT_EQ(completion_report_text(req, 1500),
              "code/get_completion request, timestamp difference: 500, id: " + tl::debug(req));
    req = request(R"({"triggerTs":2000})");
    EXPECT_EQ(completion_report_text(req, 1500),
              "code/get_completion request, timestamp difference: -500, id: " + tl::debug(req));
    // The extremes of a 64-bit trigger time: the difference is beyond 64 bits, and still exact.
    req = request(R"({"triggerTs":-9223372036854775808})");
    EXPECT_EQ(completion_report_text(req, 1500),
              "code/get_completion request, timestamp difference: 9223372036854777308, id: " + tl::debug(req));
    req = request(R"({"triggerTs":9223372036854775807})");
    EXPECT_EQ(completion_report_text(req, -2),
              "code/get_completion request, timestamp difference: -9223372036854775809, id: " + tl::debug(req));

    EXPECT_EQ(completion_report_text(request(R"({"other":1})"), 1500), "code/get_completion request, id: Number(7)");
    for (const char* params : {R"({"triggerTs":"1000"})", R"({"triggerTs":1.5})", R"({"triggerTs":9223372036854775808})",
                               R"([1000])"}) {
        EXPECT_EQ(completion_report_text(request(params), 1500), std::nullopt) << params;
    }
}
