#include "proxy/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/task.hpp"

namespace tl::proxy {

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
            c->run();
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
