#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/task.hpp"
#include "proxy/client.hpp"
#include "proxy/ws.hpp"

namespace {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// The loop's task ends through the panic path (here: an "initialize" whose configuration cannot
// load, as AI_NATIVE_ENV names no document); the client must still be unregistered, or its
// instance would keep a dead client and never be retired.
int panic_in_loop_still_cleans_up() {
    ::setenv("AI_NATIVE_ENV", "none", 1);
    asio::io_context ctx(1);
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();

    std::thread ide([port] {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", "/");
        ws.write(asio::buffer(std::string(
            R"({"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"xAppId":"a","sessionID":"s"}},"id":1})")));
        boost::beast::flat_buffer b;
        boost::system::error_code ec;
        ws.read(b, ec);  // until the proxy side goes away
    });

    auto instance = std::make_shared<tl::proxy::Instance>();
    auto queue = tl::make_channel<tl::lsp::Message>(64);
    instance->server_tx = std::move(queue.first);
    bool panicked = false;
    std::size_t clients_after = 99;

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
            {
                auto clients = co_await instance->clients.lock();
                (*clients)[7] = entry;
            }
            tl::proxy::ClientReader reader{up->conn, std::string("c"), nullptr};
            try {
                co_await tl::proxy::run_client_loop(std::move(reader), std::move(entry), instance, nullptr);
            } catch (const tl::Panic&) {
                panicked = true;
            }
            auto clients = co_await instance->clients.lock();
            clients_after = clients->size();
        },
        [](std::exception_ptr) {});
    ctx.run_for(std::chrono::seconds(20));
    ctx.stop();
    ide.detach();
    return panicked && clients_after == 0 ? 0 : 1;
}

TEST(ClientLoop, PanicStillUnregistersTheClient) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(panic_in_loop_still_cleans_up()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
