#include <gtest/gtest.h>

#include <optional>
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

}  // namespace
