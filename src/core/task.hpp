#pragma once
// Detached tasks and the panic path.
//
// Every detached task is started through `spawn_detached`. An exception that escapes a task is a
// panic: its description goes to the panic hook, that task ends, and the process goes on.
//
// `tl::panic` is the one place a panic starts. It records where it was called, on which thread,
// and (when switched on) the stack at that point, before anything unwinds; the hook gets all of
// that in a `PanicInfo`.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/backtrace.hpp"

namespace tl {

struct PanicLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// Everything known about one panic.
struct PanicInfo {
    std::string message;                    // empty: the panic carries no text
    std::optional<PanicLocation> location;  // none: the exception did not start at tl::panic
    std::optional<std::string> thread_name; // none: the thread has no name
    Backtrace backtrace;
};

// Describes a panic starting here, on the calling thread.
[[nodiscard]] PanicInfo make_panic_info(std::string message,
                                        std::source_location where = std::source_location::current());

// Thrown to end the current task through the panic path (for example when the application
// configuration cannot be loaded).
class Panic : public std::runtime_error {
public:
    explicit Panic(PanicInfo info);
    [[nodiscard]] const PanicInfo& info() const { return info_; }

private:
    PanicInfo info_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// How the hook may spend its pause after the reports: in the background on the reporting
// thread's own runtime context (the thread goes on serving its other tasks), or blocking the
// thread (the process ends right after, or the thread has no runtime).
enum class PanicWait { Background, Block };

// Where panics go. The default writes the description to standard error.
using PanicHook = std::function<void(const PanicInfo& info, PanicWait wait)>;
void set_panic_hook(PanicHook hook);
void report_panic(const PanicInfo& info, PanicWait wait = PanicWait::Background);
// Turns an escaped exception into its description and reports it.
void report_exception(std::exception_ptr e, PanicWait wait = PanicWait::Background);

// Thread names, as panic reports show them. Also sets the system's name of the thread (cut to
// what the system keeps), except for the main thread, whose system name is the process's.
void set_thread_name(std::string name);
[[nodiscard]] std::optional<std::string> thread_name();

// The runtime context that the calling thread runs, if it runs one (set by the runtime's threads;
// an empty executor clears it).
void set_thread_executor(boost::asio::any_io_executor ex);
[[nodiscard]] std::optional<boost::asio::any_io_executor> thread_executor();

template <class Executor>
void spawn_detached(const Executor& ex, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (e) report_exception(e);
    });
}

}  // namespace tl
