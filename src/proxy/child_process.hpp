#pragma once
// Small helpers shared by the places that start child processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/system/error_code.hpp>

namespace tl::proxy {

// Looks a program name up through `path_value` (a PATH text) unless the name holds a slash.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name, const std::string& path_value);

// Closes the descriptors from `first` to `last` (inclusive) in a child between fork and exec.
inline void close_descriptors(unsigned first, unsigned last) {
#if defined(__linux__)
    ::close_range(first, last, 0);
#else
    // Systems without close_range: close one by one up to the descriptor limit.
    long limit = ::sysconf(_SC_OPEN_MAX);
    unsigned top = limit > 0 ? static_cast<unsigned>(std::min<long>(limit - 1, last)) : last;
    for (unsigned fd = first; fd <= top && fd >= first; ++fd) ::close(static_cast<int>(fd));
#endif
}

// Launcher option that gives the child the default action for SIGPIPE (the proxy ignores it, and
// an ignored signal would stay ignored across exec) and closes, in the child, every inherited
// descriptor above standard error except the launcher's own. Boost.Process 1.81 means to do this but skips every descriptor below
// the one it keeps for itself, so a server would inherit client sockets and other servers' pipes:
// a connection the proxy closes (or another server's standard input) would stay open for as long
// as that child lives. Runs between fork and exec, so it only sorts in place and closes.
struct CloseInheritedFds {
    template <class Launcher, class Path, class CmdLine>
    boost::system::error_code on_exec_setup(Launcher& launcher, const Path&, CmdLine&) {
        ::signal(SIGPIPE, SIG_DFL);
        auto& keep = launcher.fd_whitelist;
        std::sort(keep.begin(), keep.end());
        unsigned from = 3;
        for (int fd : keep) {
            if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
            if (static_cast<unsigned>(fd) > from) close_descriptors(from, static_cast<unsigned>(fd) - 1);
            from = static_cast<unsigned>(fd) + 1;
        }
        close_descriptors(from, UINT_MAX);
        return {};
    }
    // The exec failed (the program is missing, not executable, not for this machine); the launcher
    // has already told the parent why. The child ends at once: the launcher would end it with
    // exit(), which in a copy of a multi-threaded process runs the parent's exit handlers and
    // destructors (a thread's join among them) and can hang it. The parameters are left open
    // because the launcher of Boost 1.81 looks for this member with one more argument than it
    // passes.
    template <class Launcher, class... Rest>
    void on_exec_error(Launcher&, Rest&&...) {
        ::_exit(127);
    }
};

// Starts a child with the default launcher, and hands it over to `ex`.
//
// The launcher tells the I/O context of the executor it is given about the fork, and in the child,
// before the exec, that context then builds its event queue anew and registers every descriptor
// of it again. On a context that other threads use at that moment (an accept, a connection moving
// to its server's thread) that work in the child can fail, or wait for a lock that a thread of the
// parent held when the fork came, which no thread of the child will ever release: the child then
// never reaches the exec and runs on as a copy of the proxy, or hangs, and the parent waits for
// it. So the launcher is given a context of its own, made for this one start, that nobody else
// uses and that holds nothing; the child is then watched from `ex`.
//
// A start that fails after the fork (the exec failed) leaves a child that has already ended; it is
// reaped here, or every failed start would leave a zombie behind for as long as the proxy lives. It
// is signalled first, so that the wait stays short even where the launcher failed only to hear
// back from a child that did start.
template <class Executor, class Args, class... Inits>
boost::process::v2::process launch_child(const Executor& ex, boost::system::error_code& ec, const std::string& program,
                                         const Args& args, Inits&&... inits) {
    boost::asio::io_context own;
    boost::process::v2::default_process_launcher launcher;
    auto started = launcher(own.get_executor(), ec, program, args, std::forward<Inits>(inits)..., CloseInheritedFds{});
    auto end_child = [](int pid) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    if (ec) {
        if (launcher.pid > 0) end_child(launcher.pid);
        return boost::process::v2::process(ex);
    }
    const int pid = started.id();
    // Let go without ending it: from here on the child is the caller's.
    (void)started.detach();
    try {
        return boost::process::v2::process(ex, pid);
    } catch (const boost::system::system_error& e) {
        // No handle for the child (out of descriptors): it is ended rather than left unwatched.
        end_child(pid);
        ec = e.code();
        return boost::process::v2::process(ex);
    }
}

}  // namespace tl::proxy
