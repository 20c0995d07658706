#include "manager/watchdog.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/default_launcher.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/task.hpp"
#include "core/child_launch.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "manager/local_time.hpp"
#include "manager/panic_hook.hpp"

namespace tl::manager {
namespace asio = boost::asio;
namespace bp = boost::process::v2;

namespace {

// Without the white space (in Unicode's sense) at either end; a text that is not UTF-8 is trimmed
// of ASCII white space only.
std::string_view trim(std::string_view s) {
    if (!is_valid_utf8(s)) {
        constexpr std::string_view kAscii = " \t\n\v\f\r";
        auto first = s.find_first_not_of(kAscii);
        if (first == std::string_view::npos) return {};
        return s.substr(first, s.find_last_not_of(kAscii) - first + 1);
    }
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_unicode_whitespace(next_code_point(s, next))) break;
        i = next;
    }
    return trim_end_whitespace(s.substr(i));
}

// Digits with one optional leading "+"; no blanks, no sign "-", no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    auto value = parse_decimal<T>(s);
    if (!value) return std::nullopt;
    return *value;
}

// One whole line, written like a log line, so it is never interleaved with other output.
void print_line(std::string line) {
    line += '\n';
    tl::log::write_whole(STDOUT_FILENO, line);
}

std::atomic<bool> ending{false};

std::string now_stamp() { return local_time_text(std::chrono::system_clock::now(), TimeStyle::Spaced); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Sleeps for a whole number of seconds, however large (a day at a time).
void sleep_secs(std::uint64_t secs) {
    constexpr std::uint64_t kDay = 24 * 60 * 60;
    while (secs > 0) {
        std::uint64_t step = secs < kDay ? secs : kDay;
        std::this_thread::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(step)));
        secs -= step;
    }
}

// Starts a system command by name through the search path (the system's default one when PATH
// is unset) on `ex`, the watchdog's own context. A start that fails is told through `ec`, never
// thrown: the watchdog reports it or goes on without the command.
std::optional<bp::process> start_command(const asio::any_io_executor& ex, const char* name,
                                         const std::vector<std::string>& args, bp::process_stdio stdio,
                                         boost::system::error_code& ec) {
    const std::vector<bp::environment::key_value_pair> env{{"PATH", search_path()}};
    auto program = bp::environment::find_executable(name, env);
    if (program.empty()) {
        ec.assign(ENOENT, boost::system::system_category());
        return std::nullopt;
    }
    bp::default_process_launcher launcher;
    make_room_before_fork(launcher);
    auto proc = launcher(ex, ec, program, args, std::move(stdio), CloseInheritedFds{});
    if (!ec) return proc;
    // The exec failed in a child that has ended (or is about to): it is reaped, not left behind.
    if (launcher.pid > 0) {
        ::kill(launcher.pid, SIGKILL);
        while (::waitpid(launcher.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t monitor_interval_secs(std::optional<std::string_view> text) {
    if (!text) return kDefaultMonitorIntervalSecs;
    return parse_unsigned<std::uint64_t>(*text).value_or(kDefaultMonitorIntervalSecs);
}

std::vector<std::uint32_t> manager_ids(std::string_view pid_text) {
    std::string_view text = trim(pid_text);
    std::vector<std::string_view> pieces;
    for (;;) {
        auto comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        bool seen = false;
        for (auto p : pieces) seen = seen || p == piece;
        if (!seen) pieces.push_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::vector<std::uint32_t> ids;
    for (auto piece : pieces) {
        if (auto id = parse_unsigned<std::uint32_t>(trim(piece))) ids.push_back(*id);
    }
    return ids;
}

Liveness probe_process(std::uint32_t pid) {
    // An id beyond the system's process ids names no process (and kill(2) would read it as a
    // process group).
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return Liveness::Gone;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return Liveness::Alive;
    // EPERM: the process runs under another user; it is there all the same.
    return errno == ESRCH ? Liveness::Gone : Liveness::Alive;
}

std::optional<std::uint32_t> check_manager_alive(std::string_view pid_text) {
    for (std::uint32_t id : manager_ids(pid_text)) {
        if (probe_process(id) == Liveness::Gone) return id;
    }
    return std::nullopt;
}

static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void mark_process_ending() { ending.store(true); }

bool process_ending() { return ending.load(); }

asio::awaitable<void> unless_ending(bool signalled) {
    if (signalled && !process_ending()) {
        asio::steady_timer moment(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        boost::system::error_code ignored;
        co_await moment.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (process_ending()) co_await wait_for_the_end();
}

asio::awaitable<void> wait_for_the_end() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void start_manager_monitor(std::optional<std::string> pid_text, std::uint64_t interval) {
    if (!pid_text || pid_text->empty()) return;
    print_line("[" + now_stamp() + "] Manager monitor thread started, pid_str: " + *pid_text +
               ", check interval: " + std::to_string(interval) + "s");
    std::thread([pid_text = std::move(*pid_text), interval]() mutable {
        // A plain thread: a panic here is reported like any other, then only this thread ends.
        try {
            manager_monitor_loop(std::move(pid_text), interval);
        } catch (...) {
            report_exception(std::current_exception(), PanicWait::Block);
        }
    }).detach();
}

void manager_monitor_loop(std::string pid_text, std::uint64_t interval_secs) {
    for (;;) {
        sleep_secs(interval_secs);
        auto gone = check_manager_alive(pid_text);
        if (!gone) continue;
        print_line("[" + now_stamp() + "] Manager process " + std::to_string(*gone) + " exited, I will exit also.");
        ending.store(true);
        {
            std::exception_ptr failure;
            try {
                // A context of its own: the main runtime is left as it is.
                asio::io_context ctx(1);
                asio::co_spawn(ctx, tree_kill(), [&failure](std::exception_ptr e) { failure = e; });
                ctx.run();
            } catch (...) {
                // Not even the kill's own context could be built (no descriptor left, say).
                failure = std::current_exception();
            }
            // A kill that failed is reported, and the proxy ends all the same: it must not outlive
            // its manager. Its servers see their input end with it.
            if (failure) report_exception(failure, PanicWait::Block);
        }
        flush_pending_panic_lines();
        std::fflush(stdout);
        // Without running static destructors: the runtime's threads still use those objects.
        std::_Exit(0);
    }
}

std::string CodeError::display() const {
    return "failed to run command \"" + command + "\" (code " + std::to_string(code) + "): " + output;
}

void run_kill_command(const asio::any_io_executor& ex, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    boost::system::error_code ec;
    auto proc = start_command(ex, "kill", ids, bp::process_stdio{nullptr, nullptr, nullptr}, ec);
    // Once started, the command does its work on its own, whatever becomes of the proxy.
    if (proc) (void)proc->detach();
}

asio::awaitable<void> tree_kill() {
    auto ex = co_await asio::this_coro::executor;
    const std::string self = std::to_string(::getpid());

    asio::readable_pipe out(ex);
    boost::system::error_code ec;
    auto pgrep = start_command(ex, "pgrep", {"-P", self}, bp::process_stdio{nullptr, out, {}}, ec);
    if (!pgrep) {
        CodeError error{"pgrep -P " + self, -1, os_error_text(ec.value())};
        print_line("Failed to tree_kill pid: " + self + " error: " + error.display());
        co_return;
    }

    std::vector<std::string> children;
    std::string pending;
    char buffer[4096];
    for (;;) {
        std::size_t n = co_await out.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        pending.append(buffer, n);
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, newline + 1);
            children.push_back(std::move(line));
        }
        if (ec) break;
    }
    if (!pending.empty()) children.push_back(std::move(pending));
    boost::system::error_code ignored;
    pgrep->terminate(ignored);
    pgrep->wait(ignored);

    // One "kill" for all the children, started before the proxy ends and not waited for: once
    // started it does its work whatever becomes of the proxy, and the proxy ends right after this
    // (its caller exits), while the command is still starting up. Had the proxy signalled itself
    // first, it could end before starting the children's kill, and they would run on without it;
    // had it waited for the kill, or started one per child, it would see its servers end and tell
    // their clients to connect again, to a proxy about to end.
    run_kill_command(ex, children);
    std::fflush(stdout);
}

}  // namespace tl::manager
