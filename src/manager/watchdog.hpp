#pragma once
// The manager watchdog and the process-tree kill.
//
// The proxy must not outlive the manager process that started it. A plain thread of its own,
// outside the runtime, tests the manager's process ids every few seconds; once one is gone it says
// so on standard output, ends the proxy's direct children and then the proxy itself, and exits
// with status 0. Nothing else in the proxy is told first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tl::manager {

inline constexpr std::uint64_t kDefaultMonitorIntervalSecs = 15;

// The check interval from the text of ZELKO_MANAGER_MONITOR_SLEEP_SECONDS: an unsigned decimal
// number (digits, one optional leading "+"); anything else, and no text, gives 15. Zero is kept.
[[nodiscard]] std::uint64_t monitor_interval_secs(std::optional<std::string_view> text);

// The ids one check tests, in order: the text is trimmed and split at every ","; each distinct
// piece (compared untrimmed) is trimmed and kept when it is an unsigned 32-bit decimal number.
[[nodiscard]] std::vector<std::uint32_t> manager_ids(std::string_view pid_text);

enum class Liveness { Alive, Gone };
// Whether a process with this id exists. One that belongs to another user exists too: only "no
// such process" counts as gone.
[[nodiscard]] Liveness probe_process(std::uint32_t pid);

// The first manager id found gone, or none while all of them run.
[[nodiscard]] std::optional<std::uint32_t> check_manager_alive(std::string_view pid_text);

// Starts the watchdog thread when the pid text (ZELKO_MANAGER_PID) is present and not empty; it
// checks every `interval_secs` (see monitor_interval_secs). Throws when the thread cannot be started.
void start_manager_monitor(std::optional<std::string> pid_text, std::uint64_t interval_secs);

// The watchdog thread's body: checks every `interval_secs`, and ends the process once a manager
// process is gone.
[[noreturn]] void manager_monitor_loop(std::string pid_text, std::uint64_t interval_secs);

// Marks the process as ending (Ctrl+C came, say): from now on a server that ends is one the process
// is ending, and nobody is told of it. Safe to call from a signal handler.
void mark_process_ending();
// True once the process is ending: the manager has been found gone (the proxy is ending its
// children and then itself), or mark_process_ending was called.
// A server that ends from then on is one of those children, and nobody is told of it.
[[nodiscard]] bool process_ending();

// Waits for good: for a task that saw something end once the process is ending (see
// process_ending), and must tell nobody of it.
[[nodiscard]] boost::asio::awaitable<void> wait_for_the_end();

// For a task that saw a child of the proxy end: waits for good when the process is ending, and
// otherwise returns, after a moment when `signalled` (the child may have been ended by a signal).
// Ctrl+C in a terminal reaches the children too, and one of them may end before the proxy's own
// signal handler has run; the moment lets it run.
[[nodiscard]] boost::asio::awaitable<void> unless_ending(bool signalled = true);

// The error of a system command that could not be run.
struct CodeError {
    std::string command;
    std::int32_t code = -1;  // -1: the command did not start
    std::string output;

    // failed to run command "<command>" (code <code>): <output>
    [[nodiscard]] std::string display() const;
};

// Starts one "kill" of the proxy's direct children (as "pgrep -P <own pid>" lists them) without
// waiting for it; the caller then ends the proxy. A "pgrep" that cannot be run is reported on
// standard output, and nothing is killed.
[[nodiscard]] boost::asio::awaitable<void> tree_kill();

// Starts "kill <id>..." on `ex` (nothing when there is no id) and lets it run; its outcome is not
// looked at.
void run_kill_command(const boost::asio::any_io_executor& ex, const std::vector<std::string>& ids);

}  // namespace tl::manager
