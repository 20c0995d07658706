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

#include "core/child_launch.hpp"

namespace tl::proxy {

// Looks a program name up through `path_value` (a PATH text) unless the name holds a slash. For a
// program that will run in the directory `run_in`, the relative entries of the path (an empty
// one is ".") are taken from there.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name, const std::string& path_value,
                                                      const std::optional<std::string>& run_in = std::nullopt);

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
    make_room_before_fork(launcher);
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
