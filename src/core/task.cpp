#include "core/task.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace tl {
namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;

thread_local std::optional<std::string> t_thread_name;
thread_local std::optional<boost::asio::any_io_executor> t_executor;

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

PanicInfo make_panic_info(std::string message, std::source_location where) {
    PanicInfo info;
    info.message = std::move(message);
    info.location = PanicLocation{where.file_name(), where.line(), where.column()};
    info.thread_name = thread_name();
    // Skip this function's frame: the trace starts at the caller.
    info.backtrace = Backtrace::capture(1);
    return info;
}

Panic::Panic(PanicInfo info) : std::runtime_error(info.message), info_(std::move(info)) {}

void panic(std::string message, std::source_location where) {
    PanicInfo info = make_panic_info(std::move(message), where);
    throw Panic(std::move(info));
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void report_panic(const PanicInfo& info, PanicWait wait) {
    PanicHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(info, wait);
        return;
    }
    std::string line = "task panicked: ";
    line += info.message;
    line += '\n';
    write_stderr(line);
}

void report_exception(std::exception_ptr e, PanicWait wait) {
    try {
        std::rethrow_exception(e);
    } catch (const Panic& p) {
        report_panic(p.info(), wait);
    } catch (const std::exception& ex) {
        // Thrown somewhere else than tl::panic: where it started and its stack are gone.
        report_panic(PanicInfo{ex.what(), std::nullopt, thread_name(), Backtrace::unavailable()}, wait);
    } catch (...) {
        report_panic(PanicInfo{"unknown exception", std::nullopt, thread_name(), Backtrace::unavailable()}, wait);
    }
}

void set_thread_name(std::string name) {
    // The main thread's system name is the process's name, the one ps, top and pgrep show: it
    // keeps the program's name, and only panic reports use the given one.
#if defined(__APPLE__)
    if (::pthread_main_np() == 0) ::pthread_setname_np(name.substr(0, 63).c_str());
#else
    // Linux keeps 15 bytes.
    if (::gettid() != ::getpid()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
    t_thread_name = std::move(name);
}

std::optional<std::string> thread_name() { return t_thread_name; }

void set_thread_executor(boost::asio::any_io_executor ex) {
    if (ex) {
        t_executor = std::move(ex);
    } else {
        t_executor.reset();
    }
}

std::optional<boost::asio::any_io_executor> thread_executor() { return t_executor; }

}  // namespace tl
