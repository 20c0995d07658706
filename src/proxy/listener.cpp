#include "proxy/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/text.hpp"

namespace tl::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// A port as the socket-address syntax has it: digits only, no sign.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.starts_with('+')) return std::nullopt;
    auto port = parse_decimal<std::uint16_t>(s);
    if (!port) return std::nullopt;
    return *port;
}

// A literal "a.b.c.d:port" or "[v6]:port"; nothing otherwise.
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
    boost::system::error_code ec;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto host = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        // Scoped addresses ("fe80::1%eth0") are not socket-address literals.
        if (!port || host.find('%') != std::string_view::npos) return std::nullopt;
        auto a6 = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(a6, *port);
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    auto a4 = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a4, *port);
}

// A listening acceptor on `endpoint`, or the operating-system error.
std::expected<tcp::acceptor, int> try_bind(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(ec.value());
    // Children are started with every inherited descriptor closed, but the listener should not
    // reach them even for the moment between fork and that.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(1024, ec);
    if (ec) return std::unexpected(ec.value());
    return acceptor;
}

// The resolver's error in the words of the system's own lookup (gai_strerror), which the
// resolver's error codes stand for.
std::string lookup_error_text(const boost::system::error_code& ec) {
    int code = EAI_SYSTEM;
    if (ec == asio::error::host_not_found) code = EAI_NONAME;
    else if (ec == asio::error::host_not_found_try_again) code = EAI_AGAIN;
    else if (ec == asio::error::no_recovery) code = EAI_FAIL;
    else if (ec == asio::error::service_not_found) code = EAI_SERVICE;
    else if (ec == asio::error::socket_type_not_supported) code = EAI_SOCKTYPE;
    else if (ec == asio::error::address_family_not_supported) code = EAI_FAMILY;
    else if (ec == asio::error::no_memory) code = EAI_MEMORY;
    else if (ec == asio::error::invalid_argument) code = EAI_BADFLAGS;
    return fmt::format("failed to lookup address information: {}", gai_strerror(code));
}

}  // namespace

std::string io_error_debug(int err) {
    std::string out = fmt::format("Os {{ code: {}, kind: {}, message: ", err, error_kind(err));
    debug_quoted(out, std::strerror(err));
    out += " }";
    return out;
}

std::string io_custom_error_debug(std::string_view kind, std::string_view text) {
    std::string out = fmt::format("Custom {{ kind: {}, error: ", kind);
    debug_quoted(out, text);
    out += " }";
    return out;
}

std::string io_error_display(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<tcp::acceptor, BindError> bind_listener(const asio::any_io_executor& ex, std::string_view address) {
    if (auto literal = parse_literal(address)) {
        auto acceptor = try_bind(ex, *literal);
        if (!acceptor) return std::unexpected(BindError{io_error_debug(acceptor.error())});
        return std::move(*acceptor);
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(BindError{io_custom_error_debug("InvalidInput", "invalid socket address")});
    }
    auto port = parse_port(address.substr(colon + 1));
    if (!port) return std::unexpected(BindError{io_custom_error_debug("InvalidInput", "invalid port value")});
    std::string_view host = address.substr(0, colon);
    // An IPv6 address must be bracketed to be told from its port.
    if (host.find(':') != std::string_view::npos) {
        return std::unexpected(BindError{io_custom_error_debug("InvalidInput", "invalid socket address")});
    }
    // The resolver reads an empty host as "this machine"; an empty name is no host name.
    if (host.empty()) {
        return std::unexpected(BindError{io_custom_error_debug("Uncategorized", lookup_error_text(asio::error::host_not_found))});
    }
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    // No flags: every address the name has, configured on this machine or not.
    auto results = resolver.resolve(host, std::to_string(*port), tcp::resolver::flags(), ec);
    if (ec) return std::unexpected(BindError{io_custom_error_debug("Uncategorized", lookup_error_text(ec))});
    std::optional<int> last_err;
    for (const auto& entry : results) {
        auto acceptor = try_bind(ex, entry.endpoint());
        if (acceptor) return std::move(*acceptor);
        last_err = acceptor.error();
    }
    if (last_err) return std::unexpected(BindError{io_error_debug(*last_err)});
    return std::unexpected(BindError{io_custom_error_debug("InvalidInput", "could not resolve to any address")});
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
