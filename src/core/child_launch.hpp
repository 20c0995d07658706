#pragma once
// What every start of a child process gives the child between fork and exec.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <boost/system/error_code.hpp>

namespace tl {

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

// Gives the launcher room, before the fork, for the descriptor it adds to its list of descriptors to
// keep in the child, between fork and exec. Memory allocated there, in a copy of a multi-threaded
// process, can wait for good on a lock that another thread of the parent held at the fork (an
// allocator's own lock, in a sanitizer's build for one), and the parent waits for the child.
template <class Launcher>
void make_room_before_fork(Launcher& launcher) {
    launcher.fd_whitelist.reserve(launcher.fd_whitelist.size() + 8);
}

}  // namespace tl
