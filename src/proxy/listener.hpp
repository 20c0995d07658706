#pragma once
// Binding the listening socket and telling transient accept failures from fatal ones.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace tl::proxy {

// Why the listening socket could not be had: the error text of the last attempt in its debug form.
struct BindError {
    std::string debug;
};

// Binds `address` ("host:port"): first as a literal socket address ("127.0.0.1:1", "[::1]:1"),
// otherwise through the system resolver; the first resolved address that binds wins. The socket
// reuses addresses and has a backlog of 1024.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, BindError> bind_listener(
    const boost::asio::any_io_executor& ex, std::string_view address);

// The debug form of an operating-system error as log lines show it.
[[nodiscard]] std::string io_error_debug(int err);
// The debug form of an error of the given kind that carries its own text, not an errno.
[[nodiscard]] std::string io_custom_error_debug(std::string_view kind, std::string_view text);
// The display form: "<text> (os error <n>)".
[[nodiscard]] std::string io_error_display(int err);

enum class AcceptFailure {
    NotConnected,  // logged and ignored
    Transient,     // the peer left or the call was interrupted: log and go on
    Exhausted,     // out of descriptors or memory: log, pause briefly, go on
    Fatal,         // the listener cannot be used any more
};
[[nodiscard]] AcceptFailure classify_accept_error(int err);

// Raises the soft limit on open descriptors to the hard limit: every client holds one, and the
// soft limit a service inherits is often far below what the system allows it. Empty on success,
// otherwise the operating-system error number.
[[nodiscard]] std::optional<int> raise_descriptor_limit();

}  // namespace tl::proxy
