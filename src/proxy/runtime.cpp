#include "proxy/runtime.hpp"

#include <atomic>
#include <chrono>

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

// At most one worker polls at a time, so that idle workers cost nothing and a busy process spends
// at most one core on polling.
std::atomic<bool> g_polling{false};

void run_worker(boost::asio::io_context& c) {
    using clock = std::chrono::steady_clock;
    while (!c.stopped()) {
        if (c.poll() > 0) continue;
        if (!g_polling.exchange(true, std::memory_order_acquire)) {
            // Given back however the polling ends, a handler's exception included.
            struct Release {
                ~Release() { g_polling.store(false, std::memory_order_release); }
            } release;
            bool got = false;
            const auto until = clock::now() + kPollBeforeSleep;
            while (!got && !c.stopped() && clock::now() < until) got = c.poll() > 0;
            if (got) continue;
        }
        // Out of work altogether: run() would have returned too.
        if (c.run_one() == 0) break;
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
