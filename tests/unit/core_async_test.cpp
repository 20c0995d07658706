#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/async.hpp"

namespace {
namespace asio = boost::asio;

// Runs `body` to completion on a small multi-threaded io_context.
template <class F>
void run(F body, int threads = 4) {
    asio::io_context ctx;
    std::exception_ptr failure;
    asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) ts.emplace_back([&] { ctx.run(); });
    for (auto& t : ts) t.join();
    if (failure) std::rethrow_exception(failure);
}

TEST(Channel, DeliversInOrderAndClosesWhenLastSenderGoes) {
    // A send that finds the queue full re-checks under the lock; the receiver may have emptied the
    // queue and parked in between. The window is small, so the same exchange runs many times.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> got;
        run([&]() -> asio::awaitable<void> {
            auto ch = tl::make_channel<int>(2);
            auto& tx = ch.first;
            auto& rx = ch.second;
            auto ex = co_await asio::this_coro::executor;
            // Two producers on other threads; more items than capacity so senders must wait.
            for (int p = 0; p < 2; ++p) {
                asio::co_spawn(ex, [tx = tx, p]() mutable -> asio::awaitable<void> {
                    for (int i = 0; i < 50; ++i) co_await tx.send(p * 1000 + i);
                }, asio::detached);
            }
            { auto drop = std::move(tx); }
            for (;;) {
                std::optional<int> v = co_await rx.recv();
                if (!v) break;
                got.push_back(*v);
            }
        });
        ASSERT_EQ(got.size(), 100u);
        // Per-producer order is kept.
        int last[2] = {-1, -1};
        for (int v : got) {
            int p = v / 1000, i = v % 1000;
            ASSERT_GT(i, last[p]);
            last[p] = i;
        }
    }
}

// Many senders waiting at once, and more coming while the first are let in: the queue of waiting
// senders grows and moves its waiting handlers (each must be taken over, not wrapped).
TEST(Channel, ManyWaitingSendersAreAllLetInInOrder) {
    std::vector<int> got;
    run(
        [&]() -> asio::awaitable<void> {
            auto ch = tl::make_channel<int>(1);
            auto& rx = ch.second;
            auto ex = co_await asio::this_coro::executor;
            co_await ch.first.send(-1);  // the queue is full from here on
            auto spawn_senders = [&](int from, int to) {
                for (int i = from; i < to; ++i) {
                    asio::co_spawn(ex, [tx = ch.first, i]() -> asio::awaitable<void> { co_await tx.send(i); },
                                   asio::detached);
                }
            };
            auto let_them_run = [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
            };
            spawn_senders(0, 100);
            co_await let_them_run();
            for (int i = 0; i < 60; ++i) got.push_back(*co_await rx.recv());
            spawn_senders(100, 110);
            co_await let_them_run();
            { auto drop = std::move(ch.first); }
            for (;;) {
                std::optional<int> v = co_await rx.recv();
                if (!v) break;
                got.push_back(*v);
            }
        },
        1);
    std::vector<int> expected{-1};
    for (int i = 0; i < 110; ++i) expected.push_back(i);
    EXPECT_EQ(got, expected);
}

TEST(Channel, SendersFailOnceTheReceiverIsGoneEvenWhileWaiting) {
    run([&]() -> asio::awaitable<void> {
        auto ch = tl::make_channel<std::string>(1);
        auto& tx = ch.first;
        auto& rx = ch.second;
        bool sent = co_await tx.send("a");
        EXPECT_TRUE(sent);
        auto ex = co_await asio::this_coro::executor;
        bool blocked_result = true;
        tl::Notify finished;
        asio::co_spawn(ex, [&, tx = tx]() mutable -> asio::awaitable<void> {
            blocked_result = co_await tx.send("b");  // waits: the queue is full
            finished.notify_one();
        }, asio::detached);
        { auto gone = std::move(rx); }
        co_await finished.notified();
        EXPECT_FALSE(blocked_result);
        sent = co_await tx.send("c");
        EXPECT_FALSE(sent);
        EXPECT_EQ(tx.try_send("d"), tl::Sender<std::string>::TrySend::Closed);
    });
}

TEST(Channel, TrySendReportsFull) {
    run([&]() -> asio::awaitable<void> {
        auto ch = tl::make_channel<int>(1);
        auto& tx = ch.first;
        auto& rx = ch.second;
        EXPECT_EQ(tx.try_send(1), tl::Sender<int>::TrySend::Sent);
        EXPECT_EQ(tx.try_send(2), tl::Sender<int>::TrySend::Full);
        auto first = co_await rx.recv();
        EXPECT_EQ(*first, 1);
        co_return;
    });
}

// A hand-over to a receiver that waits on this thread runs it before the call returns; one that
// waits on another context is resumed there, later; with nobody waiting the item is queued, and a
// full queue leaves the item with the caller.
TEST(Channel, HandOverRunsAWaitingReceiverOnThisThreadAtOnce) {
    using Try = tl::Sender<std::string>::TrySend;
    std::vector<std::string> log;
    asio::io_context here(1);
    asio::io_context elsewhere(1);
    asio::co_spawn(
        here,
        [&]() -> asio::awaitable<void> {
            auto local = tl::make_channel<std::string>(1);
            auto remote = tl::make_channel<std::string>(4);
            asio::co_spawn(here, [&, rx = std::move(local.second)]() mutable -> asio::awaitable<void> {
                for (;;) {
                    auto v = co_await rx.recv();
                    if (!v) co_return;
                    log.push_back("local got " + *v);
                }
            }, asio::detached);
            asio::co_spawn(elsewhere, [&, rx = std::move(remote.second)]() mutable -> asio::awaitable<void> {
                auto v = co_await rx.recv();
                log.push_back("remote got " + *v);
            }, asio::detached);
            // Both receivers reach their wait.
            co_await asio::post(here, asio::use_awaitable);
            elsewhere.poll();

            std::string a = "a";
            EXPECT_EQ(local.first.try_hand_over(a), Try::Sent);
            log.push_back("after a");
            std::string r = "r";
            EXPECT_EQ(remote.first.try_hand_over(r), Try::Sent);
            log.push_back("after r");
            elsewhere.poll();

            // The receiver waits again already, so "b" goes the same way.
            std::string b = "b";
            EXPECT_EQ(local.first.try_hand_over(b), Try::Sent);
            log.push_back("after b");

            // Nobody waits: the item is queued, and one that finds the queue full stays here.
            auto idle = tl::make_channel<std::string>(1);
            std::string x = "x", y = "y";
            EXPECT_EQ(idle.first.try_hand_over(x), Try::Sent);
            EXPECT_EQ(idle.first.try_hand_over(y), Try::Full);
            EXPECT_EQ(y, "y");
            EXPECT_EQ(idle.second.try_recv(), std::optional<std::string>("x"));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    here.run();
    std::vector<std::string> expected{"local got a", "after a", "after r", "remote got r", "local got b", "after b"};
    EXPECT_EQ(log, expected);
}

// The byte bound: the queue is full once the next item would pass the budget, an empty queue takes
// any one item however heavy, and what the receiver takes frees its weight again. A sender that
// waited is let in only when its own item fits. An item heavier than half the budget needs a queue
// at most half full, not an empty one.
TEST(Channel, ByteBoundLimitsWhatWaitsByWeight) {
    using Try = tl::Sender<std::string>::TrySend;
    run(
        [&]() -> asio::awaitable<void> {
            auto weigh = [](const std::string& s) { return s.size(); };
            auto ch = tl::make_channel<std::string>(10, {10, +weigh});
            auto& tx = ch.first;
            auto& rx = ch.second;
            EXPECT_EQ(tx.try_send(std::string(30, 'h')), Try::Sent);  // empty: taken whatever it weighs
            EXPECT_EQ(tx.try_send("a"), Try::Full);
            EXPECT_EQ((co_await rx.recv())->size(), 30u);
            EXPECT_EQ(tx.try_send("123456"), Try::Sent);
            EXPECT_EQ(tx.try_send("1234"), Try::Sent);  // exactly the budget
            EXPECT_EQ(tx.try_send("x"), Try::Full);
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::string> order;
            tl::Notify sent;
            asio::co_spawn(ex, [&, tx = tx]() -> asio::awaitable<void> {
                co_await tx.send("12345");  // waits: 10 of 10 taken
                order.push_back("sent");
                sent.notify_one();
            }, asio::detached);
            for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
            // Taking "123456" leaves 4 + 5: the waiting sender fits and is let in.
            EXPECT_EQ(*co_await rx.recv(), "123456");
            co_await sent.notified();
            EXPECT_EQ(order.size(), 1u);
            EXPECT_EQ(tx.try_send("12"), Try::Full);  // 9 + 2 would pass the budget
            EXPECT_EQ(*co_await rx.recv(), "1234");
            EXPECT_EQ(*co_await rx.recv(), "12345");
            EXPECT_EQ(tx.try_send(std::string(10, 'f')), Try::Sent);
            EXPECT_EQ(tx.try_send("1"), Try::Full);
            EXPECT_EQ((co_await rx.recv())->size(), 10u);
            EXPECT_EQ(tx.try_send("123456"), Try::Sent);
            EXPECT_EQ(tx.try_send(std::string(30, 'h')), Try::Full);  // 6 of 10: more than half full
            EXPECT_EQ(*co_await rx.recv(), "123456");
            EXPECT_EQ(tx.try_send("12345"), Try::Sent);
            EXPECT_EQ(tx.try_send(std::string(30, 'h')), Try::Sent);  // 5 of 10: half full
            EXPECT_EQ(tx.try_send("1"), Try::Full);
        },
        1);
}

// A waiting send can be called off (its value dropped, false); a call-off that came first keeps it
// from waiting at all, and one that comes after it was let in changes nothing.
TEST(Channel, CalledOffSendGivesUpOnlyWhileItWaits) {
    std::vector<std::string> outcomes;
    std::vector<int> left;
    run([&]() -> asio::awaitable<void> {
        auto ch = tl::make_channel<int>(1);
        auto& tx = ch.first;
        auto& rx = ch.second;
        auto ex = co_await asio::this_coro::executor;
        co_await tx.send(1);  // full from here on

        tl::CallOff early;
        early.fire();
        bool sent = co_await tx.send(2, early);
        outcomes.push_back(sent ? "early: sent" : "early: not sent");

        tl::CallOff during;
        asio::post(ex, [&during] { during.fire(); });
        sent = co_await tx.send(3, during);
        outcomes.push_back(sent ? "during: sent" : "during: not sent");

        tl::CallOff late;
        asio::post(ex, [&rx] { (void)rx.try_recv(); });
        sent = co_await tx.send(4, late);
        late.fire();
        outcomes.push_back(sent ? "let in: sent" : "let in: not sent");
        while (auto v = rx.try_recv()) left.push_back(*v);
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"early: not sent", "during: not sent", "let in: sent"}));
    EXPECT_EQ(left, (std::vector<int>{4}));
}

// A value lined up in a full queue holds its place ahead of every later sender though its own
// sender went on; giving the place up drops it only while it still waits, and a receiver that goes
// tells every place "not in".
TEST(Channel, LinedUpValueKeepsItsPlaceUntilGivenUp) {
    std::vector<std::string> outcomes;
    std::vector<int> order;
    run([&]() -> asio::awaitable<void> {
        auto ch = tl::make_channel<int>(1);
        auto& tx = ch.first;
        auto& rx = ch.second;
        auto ex = co_await asio::this_coro::executor;
        int value = 1;
        EXPECT_EQ(tx.line_up(value, std::make_shared<tl::PlaceInLine>(), ex), tl::Sender<int>::TrySend::Sent);

        auto first = std::make_shared<tl::PlaceInLine>();
        value = 2;
        EXPECT_EQ(tx.line_up(value, first, ex), tl::Sender<int>::TrySend::Full);
        auto later = tx.send(3);  // queued behind the place taken above once it runs
        asio::co_spawn(ex, std::move(later), asio::detached);
        for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
        for (int i = 0; i < 3; ++i) order.push_back(*co_await rx.recv());
        outcomes.push_back(co_await first->outcome() ? "let in" : "not in");
        first->give_up();  // too late: changes nothing

        co_await tx.send(4);  // full again
        auto dropped = std::make_shared<tl::PlaceInLine>();
        value = 5;
        EXPECT_EQ(tx.line_up(value, dropped, ex), tl::Sender<int>::TrySend::Full);
        dropped->give_up();
        outcomes.push_back(co_await dropped->outcome() ? "let in" : "not in");

        auto orphaned = std::make_shared<tl::PlaceInLine>();
        value = 6;
        EXPECT_EQ(tx.line_up(value, orphaned, ex), tl::Sender<int>::TrySend::Full);
        { auto gone = std::move(rx); }
        outcomes.push_back(co_await orphaned->outcome() ? "let in" : "not in");
        value = 7;
        EXPECT_EQ(tx.line_up(value, std::make_shared<tl::PlaceInLine>(), ex), tl::Sender<int>::TrySend::Closed);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"let in", "not in", "not in"}));
}

// Senders that may be called off, a receiver that lets them in and call-offs fired from other
// threads, all at once: a send that was let in may finish on another thread while the one that
// queued it is still returning, and a fire may come at any step of the queuing. Every value must
// come out exactly once as "sent and received" or "not sent", with nothing left waiting.
TEST(Channel, CallOffRacingTheReceiverLosesAndDuplicatesNothing) {
    constexpr int kSenders = 4, kEach = 200;
    std::atomic<int> not_sent{0};
    std::vector<int> got;
    run([&]() -> asio::awaitable<void> {
        auto ch = tl::make_channel<int>(1);
        auto& rx = ch.second;
        auto ex = co_await asio::this_coro::executor;
        for (int s = 0; s < kSenders; ++s) {
            asio::co_spawn(ex, [tx = ch.first, s, ex, &not_sent]() -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    auto off = std::make_shared<tl::CallOff>();
                    if (i % 3 == 0) asio::post(ex, [off] { off->fire(); });
                    if (!co_await tx.send(s * 1000 + i, *off)) ++not_sent;
                }
            }, asio::detached);
        }
        { auto drop = std::move(ch.first); }
        while (auto v = co_await rx.recv()) got.push_back(*v);
    });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_EQ(static_cast<int>(got.size()) + not_sent.load(), kSenders * kEach);
}

TEST(AsyncMutex, GrantsInArrivalOrderAndExcludesAcrossWaits) {
    std::vector<int> order;
    run([&]() -> asio::awaitable<void> {
        tl::AsyncMutex<int> m(0);
        auto ex = co_await asio::this_coro::executor;
        auto first = co_await m.lock();
        tl::Notify done;
        int finished = 0;
        for (int i = 0; i < 5; ++i) {
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto g = co_await m.lock();
                order.push_back(i);
                ++*g;
                if (++finished == 5) done.notify_one();
            }, asio::detached);
            // Give each waiter time to park before the next one arrives.
            for (int k = 0; k < 20; ++k) co_await asio::post(ex, asio::use_awaitable);
        }
        first.unlock();
        co_await done.notified();
        auto g = co_await m.lock();
        EXPECT_EQ(*g, 5);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Notify, StoresOnePermitForTheNextWaiter) {
    run([&]() -> asio::awaitable<void> {
        tl::Notify n;
        n.notify_one();
        n.notify_one();  // still one permit
        co_await n.notified();
        auto ex = co_await asio::this_coro::executor;
        bool woke = false;
        tl::Notify back;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            co_await n.notified();  // the second notify was not stored twice: this one waits
            woke = true;
            back.notify_one();
        }, asio::detached);
        for (int k = 0; k < 20; ++k) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_FALSE(woke);
        n.notify_one();
        co_await back.notified();
        EXPECT_TRUE(woke);
    });
}

}  // namespace
