#pragma once
// Small helpers shared by the places that start child processes.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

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
};

}  // namespace tl::proxy
