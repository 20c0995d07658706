#pragma once
// The runtime: one io_context per worker thread.
//
// A connection lives on one context, chosen round-robin at accept, and the server instance it
// starts lives on the same context. A request and its answer then travel between the client's
// tasks and the instance's tasks without any thread switch, while different connections and
// instances spread over every thread. Tasks on different contexts (clients sharing an instance
// that another connection started) still meet through the usual queues and locks.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tl::proxy {

class Runtime {
public:
    explicit Runtime(std::size_t threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts one thread per context.
    void start();
    // Stops every context and joins the threads.
    void stop();

    // The context of the service-wide tasks and the accept loop (the main task itself runs on the
    // main thread).
    [[nodiscard]] boost::asio::io_context& main_context() { return *contexts_.front(); }
    // The next context for a new connection.
    [[nodiscard]] boost::asio::io_context& next_context();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace tl::proxy
