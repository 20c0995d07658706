#pragma once
// Detached tasks and the panic path.
//
// Every detached task is started through `spawn_detached`. An exception that escapes a task is a
// panic: its description goes to the panic hook, that task ends, and the process goes on.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace tl {

// Thrown to end the current task through the panic path (for example when the application
// configuration cannot be loaded).
class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(std::string message);

// Where panics go. The default writes the description to standard error.
using PanicHook = std::function<void(std::string_view message)>;
void set_panic_hook(PanicHook hook);
void report_panic(std::string_view message);
// Turns an escaped exception into its description and reports it.
void report_exception(std::exception_ptr e);

template <class Executor>
void spawn_detached(const Executor& ex, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) report_exception(e);
    });
}

}  // namespace tl
