#include "proxy/runtime.hpp"

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "core/task.hpp"

namespace tl::proxy {

namespace {

// After its last piece of work a worker keeps polling for this long before it sleeps. A request
// and its answer each wake the proxy once; on a virtual machine a sleeping thread takes several
// times longer to wake than a poll takes, and a round trip through the proxy paid that twice. The
// next message of an exchange (the server's answer, the client's next request) mostly comes
// within this time.
constexpr std::chrono::microseconds kPollBeforeSleep{100};

// Polling is for a process with little to do: one worker polls at a time, and only while every
// other worker sleeps. Under load the workers are awake anyway, and a polling one would only take
// a core from them.
std::atomic<bool> g_polling{false};
std::atomic<int> g_awake{0};

bool alone() { return g_awake.load(std::memory_order_relaxed) <= 1; }

void run_worker(boost::asio::io_context& c) {
    using clock = std::chrono::steady_clock;
    struct Awake {
        Awake() { g_awake.fetch_add(1, std::memory_order_relaxed); }
        ~Awake() { g_awake.fetch_sub(1, std::memory_order_relaxed); }
    };
    std::optional<Awake> awake(std::in_place);
    while (!c.stopped()) {
        if (c.poll() > 0) continue;
        if (alone() && !g_polling.exchange(true, std::memory_order_acquire)) {
            // Given back however the polling ends, a handler's exception included.
            struct Release {
                ~Release() { g_polling.store(false, std::memory_order_release); }
            } release;
            bool got = false;
            const auto until = clock::now() + kPollBeforeSleep;
            while (!got && !c.stopped() && alone() && clock::now() < until) got = c.poll() > 0;
            if (got) continue;
        }
        awake.reset();
        std::size_t ran = c.run_one();
        awake.emplace();
        // Out of work altogether: run() would have returned too.
        if (ran == 0) break;
    }
}

}  // namespace

Runtime::Runtime(std::size_t threads) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        // One thread per context: the scheduler can skip most of its cross-thread machinery.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        // Build the context's reactor now: made lazily, it would need descriptors at the first
        // connection, which may come exactly when the process has none left.
        boost::asio::steady_timer warm_up(*contexts_.back());
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    for (auto& ctx : contexts_) {
        threads_.emplace_back([c = ctx.get()] {
            // Named for panic reports; the executor lets a panic's pause wait on this thread's own
            // context instead of blocking the other tasks here.
            set_thread_name("tessaloom-worker");
            set_thread_executor(c->get_executor());
            run_worker(*c);
        });
    }
}

void Runtime::stop() {
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

boost::asio::io_context& Runtime::next_context() {
    // Only the accept loop asks, from the main context's one thread.
    auto& ctx = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return ctx;
}


}  // namespace tl::proxy
