#pragma once
// Client set-up and the per-client message loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/records.hpp"
#include "proxy/instance.hpp"
#include "proxy/ws.hpp"

namespace tl::proxy {

// Turns an accepted connection into a registered client of a server instance. Runs on the
// connection's context (one thread), inside its span "client".
boost::asio::awaitable<Status> setup_client(boost::asio::ip::tcp::socket socket, std::uint16_t port, InstanceMap map,
                                            log::SpanPtr span);

// The workspace root of a URI text: on the desktop product the text itself; otherwise the
// decoded, normalised path of a file:// URI.
Result<std::string> parse_workspace_root(std::string_view text);
Result<std::string> parse_workspace_root(std::string_view text, bool desktop, const log::Span* span);

// The workspace root of a client's initialize params.
Result<std::string> workspace_root_of(const lsp::InitializeParams& params, bool desktop, const log::Span* span);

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

// Serves one client until it disconnects, shuts down or exits, then unregisters it.
boost::asio::awaitable<void> run_client_loop(ClientReader reader, ClientEntry self, std::shared_ptr<Instance> instance,
                                             log::SpanPtr span);

}  // namespace tl::proxy
