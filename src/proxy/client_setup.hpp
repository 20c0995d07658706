#pragma once
// Client set-up: from an accepted connection to a registered client of a server instance.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/records.hpp"
#include "proxy/instance.hpp"
#include "proxy/service.hpp"

namespace tl::proxy {

// Turns an accepted connection into a registered client of a server instance. Runs on the
// connection's context (one thread), inside its span "client".
boost::asio::awaitable<Status> setup_client(boost::asio::ip::tcp::socket socket, std::uint16_t port, ServicePtr service,
                                            log::SpanPtr span);

// The values that would start a server for a client (the script lives under `cwd`).
struct KeyInputs {
    std::string client_id;
    std::string workspace_root;
    bool external = false;
    std::string control_plane;               // SKELMOOR_CONTROL_PLANE, empty when unset
    std::optional<std::string> electron_path;  // ZELKO_ELECTRON_PATH
    std::string own_path;                    // the proxy's PATH, empty when unset
    std::string cwd;
    std::optional<std::string> bin_dir;       // <client's local root>/usr/bin when it exists
};
InstanceKey make_instance_key(const KeyInputs& in);

// The key under which clients share an instance.
std::string instance_key_string(const lsp::InitializeParams& params, const std::string& client_id, bool desktop,
                                bool single_user);

}  // namespace tl::proxy
