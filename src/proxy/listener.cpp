#include "proxy/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/debug.hpp"

namespace tl::proxy {
namespace {

std::string_view error_kind(int err) {
    switch (err) {
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EINVAL: return "InvalidInput";
        case EINTR: return "Interrupted";
        case EMFILE:
        case ENFILE: return "Uncategorized";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}

std::string custom_error(std::string_view kind, std::string_view text) {
    std::string out = fmt::format("Custom {{ kind: {}, error: ", kind);
    debug_quoted(out, text);
    out += " }";
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    std::uint16_t port = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return port;
}

// A literal "a.b.c.d:port" or "[v6]:port"; nothing otherwise.
std::optional<sockaddr_storage> parse_literal(std::string_view text, socklen_t& len) {
    sockaddr_storage ss{};
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string host(text.substr(1, close - 1));
        auto port = parse_port(text.substr(close + 2));
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (!port || inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return std::nullopt;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(*port);
        len = sizeof(sockaddr_in6);
        return ss;
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (!port || inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::nullopt;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(*port);
    len = sizeof(sockaddr_in);
    return ss;
}

std::expected<int, int> try_bind(const sockaddr* addr, socklen_t len) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, addr, len) != 0 || ::listen(fd, 1024) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    return fd;
}

}  // namespace

std::string io_error_debug(int err) {
    std::string out = fmt::format("Os {{ code: {}, kind: {}, message: ", err, error_kind(err));
    debug_quoted(out, std::strerror(err));
    out += " }";
    return out;
}

std::string io_error_display(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<int, BindError> bind_listener(std::string_view address) {
    socklen_t len = 0;
    if (auto literal = parse_literal(address, len)) {
        auto fd = try_bind(reinterpret_cast<const sockaddr*>(&*literal), len);
        if (!fd) return std::unexpected(BindError{io_error_debug(fd.error())});
        return *fd;
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(BindError{custom_error("InvalidInput", "invalid socket address")});
    }
    auto port = parse_port(address.substr(colon + 1));
    if (!port) return std::unexpected(BindError{custom_error("InvalidInput", "invalid port value")});
    std::string host(address.substr(0, colon));
    // An IPv6 address must be bracketed to be told from its port.
    if (host.find(':') != std::string::npos) {
        return std::unexpected(BindError{custom_error("InvalidInput", "invalid socket address")});
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &res);
    if (rc != 0) {
        return std::unexpected(BindError{custom_error(
            "Uncategorized", fmt::format("failed to lookup address information: {}", gai_strerror(rc)))});
    }
    std::optional<int> last_err;
    int bound = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto fd = try_bind(ai->ai_addr, ai->ai_addrlen);
        if (fd) {
            bound = *fd;
            break;
        }
        last_err = fd.error();
    }
    ::freeaddrinfo(res);
    if (bound >= 0) return bound;
    if (last_err) return std::unexpected(BindError{io_error_debug(*last_err)});
    return std::unexpected(BindError{custom_error("InvalidInput", "could not resolve to any address")});
}

AcceptFailure classify_accept_error(int err) {
    switch (err) {
        case ENOTCONN: return AcceptFailure::NotConnected;
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case ECONNRESET:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EOPNOTSUPP:
        case EPERM: return AcceptFailure::Transient;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::Exhausted;
        default: return AcceptFailure::Fatal;
    }
}

std::optional<int> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
    if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
    rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
    // macOS reports an unlimited hard limit but refuses a soft one above OPEN_MAX.
    if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
    if (limit.rlim_cur >= wanted) return std::nullopt;
#endif
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
    return std::nullopt;
}

}  // namespace tl::proxy
