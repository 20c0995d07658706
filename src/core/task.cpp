#include "core/task.hpp"

#include <unistd.h>

#include <mutex>

namespace tl {
namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void panic(std::string message) { throw Panic(std::move(message)); }

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void report_panic(std::string_view message) {
    PanicHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(message);
        return;
    }
    std::string line = "task panicked: ";
    line += message;
    line += '\n';
    write_stderr(line);
}

void report_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        report_panic(ex.what());
    } catch (...) {
        report_panic("unknown exception");
    }
}

}  // namespace tl
