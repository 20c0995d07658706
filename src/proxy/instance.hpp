#pragma once
// Server instances: one running AI completion server child and what the proxy keeps about it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "proxy/hub.hpp"

namespace tl::proxy {

// How to start a server process.
struct InstanceKey {
    std::string server;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string workspace_root;
};
void debug_fmt(std::string& out, const InstanceKey& key);

// How long a new server may take to answer the initialize request
// (ZELKO_HANDSHAKE_TIMEOUT_SECS), and how long a sender that must not wait without end waits for
// room in a server's queue (ZELKO_SERVER_SEND_TIMEOUT_SECS).
struct ServerBounds {
    std::chrono::seconds handshake{30};
    std::chrono::seconds send{30};
};

struct Instance {
    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();

    std::string key;
    lsp::InitializeParams init_params;
    lsp::InitializeResult init_result;
    Sender<lsp::Message> server_tx;
    ClientTable clients;
    Notify close_notify;
    std::atomic<std::int64_t> last_activity{0};
    std::uint32_t pid = 0;
    // The bound of the senders that must not wait for this server's queue without end.
    std::chrono::seconds send_bound{30};
    // The span "instance" (field pid) that the instance's tasks run in.
    log::SpanPtr span;
    // The context the instance's tasks run on; its clients are served there too.
    boost::asio::any_io_executor executor;
};

using InstanceMap = std::shared_ptr<InstanceRegistry>;

// Starts a server child for `key`, puts it through the initialize handshake and starts its tasks.
// Does not touch the map. `parent` is the span of the client whose set-up needs the instance.
boost::asio::awaitable<Result<std::shared_ptr<Instance>>> spawn_instance(InstanceKey key,
                                                                         lsp::InitializeParams params,
                                                                         std::string key_string, InstanceMap map,
                                                                         ServerBounds bounds, log::SpanPtr parent);

std::int64_t unix_now_secs();
std::int64_t idle_secs(const Instance& instance);

// Raises the close notification of every instance that has no client and has been idle for more
// than `threshold` seconds, every `period` seconds.
boost::asio::awaitable<void> instance_gc_task(InstanceMap map, std::uint32_t period, std::uint32_t threshold);

// Kills every server child still running (the service is ending).
void kill_all_server_children();

}  // namespace tl::proxy
