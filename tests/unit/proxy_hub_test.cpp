#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/hub.hpp"
#include "proxy/instance.hpp"

namespace {
namespace asio = boost::asio;
using tl::proxy::InstanceRegistry;

// Several clients of one key: the first owns the start, the others wait for it, each on its own
// thread as connections are. A failed start lets one waiter try for itself; a successful one gives
// every waiter the instance, and other keys were never held up.
TEST(InstanceRegistry, ClientsOfAKeyWaitForItsStartWhileOtherKeysGoOn) {
    auto registry = std::make_shared<InstanceRegistry>();
    auto first = registry->claim("k");
    ASSERT_TRUE(first.mine);
    auto again = registry->claim("k");
    EXPECT_FALSE(again.mine);
    EXPECT_FALSE(again.instance);
    EXPECT_TRUE(registry->claim("other").mine);  // another key is not held up
    EXPECT_FALSE(registry->first_key());        // starts are not instances yet

    // Two waiters on their own contexts; each claims again once the start has ended.
    constexpr int kWaiters = 2;
    std::optional<InstanceRegistry::Claim> after[kWaiters];
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        auto starting = registry->claim("k").starting;
        threads.emplace_back([&, i, starting] {
            asio::io_context io;
            asio::co_spawn(
                io,
                [&, i, starting]() -> asio::awaitable<void> {
                    co_await InstanceRegistry::wait(starting);
                    after[i] = registry->claim("k");
                },
                asio::detached);
            io.run();
        });
    }
    {
        // A failed start (the claim dropped unhanded) frees the key for whoever comes next.
        tl::proxy::StartClaim failed(registry, "k", first.starting);
    }
    for (auto& t : threads) t.join();
    int owners = 0;
    for (auto& a : after) {
        ASSERT_TRUE(a);
        owners += a->mine ? 1 : 0;
    }
    EXPECT_EQ(owners, 1);

    // The new owner succeeds: a waiter then finds the instance, and so does every later client.
    auto owner = registry->claim("k");
    ASSERT_FALSE(owner.mine);
    auto retry = after[0]->mine ? *after[0] : *after[1];
    auto instance = std::make_shared<tl::proxy::Instance>();
    instance->key = "k";
    std::optional<InstanceRegistry::Claim> waiter;
    std::thread t([&, starting = owner.starting] {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&, starting]() -> asio::awaitable<void> {
                co_await InstanceRegistry::wait(starting);
                waiter = registry->claim("k");
            },
            asio::detached);
        io.run();
    });
    {
        tl::proxy::StartClaim start(registry, "k", retry.starting);
        start.started(instance);
    }
    t.join();
    ASSERT_TRUE(waiter);
    EXPECT_EQ(waiter->instance, instance);
    EXPECT_EQ(registry->first_key(), "k");

    // The server exits: the key is free again.
    registry->remove("k");
    EXPECT_TRUE(registry->claim("k").mine);
}

tl::proxy::ClientEntry entry_at(std::uint16_t port, std::uint64_t connection) {
    tl::proxy::ClientEntry e;
    e.port = port;
    e.connection = connection;
    return e;
}

// Which client closes a document last is decided in the same step as its closing (a whole client
// going away, or one didClose); a table whose server has gone takes no new client.
TEST(ClientTable, LastCloserIsDecidedWithTheClosingAndAClearedTableTakesNoClient) {
    tl::proxy::ClientTable table;
    ASSERT_TRUE(table.add(entry_at(1, 10)));
    ASSERT_TRUE(table.add(entry_at(2, 20)));
    auto no_queue = [] { return tl::proxy::QueueResult::Sent; };
    for (std::uint16_t port : {1, 2}) {
        std::uint64_t connection = port * 10u;
        table.open(port, connection, "file:///shared", no_queue);
    }
    table.open(1, 10, "file:///own", no_queue);

    std::vector<std::pair<std::string, bool>> calls;
    auto record = [&calls](const std::string& uri, bool still_open) { calls.emplace_back(uri, still_open); };
    EXPECT_TRUE(table.close(2, 20, "file:///shared", record));
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"file:///shared", true}}));
    calls.clear();
    EXPECT_FALSE(table.remove(1, 99, record)) << "another connection's entry is left alone";
    EXPECT_TRUE(table.remove(1, 10, record));
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"file:///own", false}, {"file:///shared", false}}));
    EXPECT_FALSE(table.close(1, 10, "file:///own", record));

    EXPECT_EQ(table.clear().size(), 1u);
    EXPECT_FALSE(table.add(entry_at(3, 30)));
    EXPECT_EQ(table.size(), 0u);
}

// A new connection from a port whose old entry is still registered cleans that entry up first:
// the documents only it had open are closed, and the old loop's own clean-up leaves the new entry
// alone.
TEST(ClientTable, ANewConnectionOnAPortCleansUpTheOldEntryFirst) {
    tl::proxy::ClientTable table;
    auto no_queue = [] { return tl::proxy::QueueResult::Sent; };
    ASSERT_TRUE(table.add(entry_at(1, 10)));
    ASSERT_TRUE(table.add(entry_at(2, 20)));
    table.open(1, 10, "file:///own", no_queue);
    table.open(1, 10, "file:///shared", no_queue);
    table.open(2, 20, "file:///shared", no_queue);

    std::vector<std::pair<std::string, bool>> calls;
    auto record = [&calls](const std::string& uri, bool still_open) { calls.emplace_back(uri, still_open); };
    tl::proxy::ClientRef displaced;
    ASSERT_TRUE(table.add(entry_at(1, 11), record, &displaced));
    ASSERT_NE(displaced, nullptr);
    EXPECT_EQ(displaced->connection, 10u) << "the caller is given the displaced entry to close its connection";
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"file:///own", false}, {"file:///shared", true}}));
    EXPECT_EQ(table.by_port(1)->connection, 11u);
    EXPECT_EQ(table.holder_of("file:///own"), nullptr);

    calls.clear();
    EXPECT_FALSE(table.remove(1, 10, record)) << "the old loop's clean-up finds its entry gone";
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
