#pragma once
// The process panic hook: every panic leaves a report file in the manager's log directory, an
// event and a log record for the monitoring collector, and one line on standard error.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace tl::manager {

// Installs `panic_hook` bound to `module_name` and the report file's directory
// (ZELKO_MANAGER_LOG_DIR; none: no file) as the process's panic hook, replacing the one before.
void install_panic_hook(std::string module_name, std::optional<std::string> log_dir);

// Runs on the panicking thread. The report file and the two reports come at once; the line on
// standard error follows three seconds later, so that the reports can leave first. Never throws.
//
// On a runtime thread the three seconds are a timer, so that the thread serves its other tasks
// meanwhile; a process that ends before the timer does writes the waiting lines with
// flush_pending_panic_lines on its way out.
void panic_hook(const std::string& module_name, const std::optional<std::string>& log_dir, const PanicInfo& info,
                PanicWait wait);

void flush_pending_panic_lines();

// "panicked at <file>:<line>:<column>" (or "unknown location"), then ":\n<message>" when there is
// a message.
[[nodiscard]] std::string panic_description(const PanicInfo& info);

// <dir>/<module>_panic.log; a separator is added unless `dir` is empty or already ends with one.
[[nodiscard]] std::string panic_file_path(std::string_view dir, std::string_view module_name);

// What the report file holds for a panic described at `when`.
[[nodiscard]] std::string panic_file_content(const PanicInfo& info, const std::string& description,
                                             const std::string& backtrace,
                                             std::chrono::system_clock::time_point when);

// The hook's steps with its pause and its standard-error writer given (tests shorten the one and
// capture the other).
struct PanicHookSettings {
    std::chrono::milliseconds pause{3000};
    std::function<void(std::string_view)> write_stderr;
    // Where the report file goes; none: no file.
    std::optional<std::string> log_dir;
};
void run_panic_hook(const std::string& module_name, const PanicInfo& info, PanicWait wait,
                    const PanicHookSettings& settings);

}  // namespace tl::manager
