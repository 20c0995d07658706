#include "proxy/client_setup.hpp"

#include <atomic>
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/task.hpp"
#include "protocol/fs.hpp"
#include "protocol/records.hpp"
#include "protocol/uri.hpp"
#include "proxy/client_loop.hpp"
#include "proxy/workspace_root.hpp"
#include "proxy/ws.hpp"
#include "proxy/routing.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using lsp::Message;

namespace {

// What may wait for one client's writer: room for every answer of a client that keeps a few dozen
// requests going while the previous send is on its way (a full outbox holds up the server's
// messages to every client of the instance), and a byte bound, so that large answers for a client
// that stopped reading hold little memory.
constexpr std::size_t kOutboxCapacity = 64;
constexpr std::size_t kOutboxBytes = 1024 * 1024;
// How many clients of an instance are moved to the instance's thread.
constexpr std::size_t kClientsOnServerThread = 8;
constexpr std::string_view kClientIdHeader = "x-zelko-client-id";

// Serial numbers that tell connections from the same port apart.
std::atomic<std::uint64_t> g_next_connection{1};

// In multi-user mode the client id names the client's own directory under the data directory, so
// it must not be able to name another one, nor (when empty) the data directory itself.
bool safe_as_directory(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos;
}

// Header text: horizontal tab or visible ASCII and space only.
bool valid_header_text(std::string_view v) {
    for (unsigned char c : v) {
        if (c != 9 && (c < 32 || c > 126)) return false;
    }
    return true;
}

}  // namespace

InstanceKey make_instance_key(const KeyInputs& in) {
    InstanceKey key;
    std::string level = in.control_plane.find("vyr") != std::string::npos ? "3" : "2";
    if (in.bin_dir) key.env["PATH"] = *in.bin_dir + ":" + in.own_path;
    if (in.electron_path) {
        key.server = *in.electron_path;
    } else {
        key.server = "node";
        key.env["PATH"] = in.own_path;
    }
    std::string script = (std::filesystem::path(in.cwd) / "usr" / "bin" / "ide-aiserver").string();
    key.args = {script,        "--isExternal",          in.external ? "true" : "false", "--log-level",
                level,         "--pluginHomePathName", in.external ? ".vorn-aicc" : ".vorn-aicc-internal"};
    key.workspace_root = in.workspace_root;
    return key;
}

std::string instance_key_string(const lsp::InitializeParams& params, const std::string& client_id, bool desktop,
                                bool single_user) {
    if (desktop) return params.client_info.session_id;
    if (single_user) return client_id;
    return params.user_id ? *params.user_id : client_id;
}

namespace {

// <local root of the client>/usr/bin when both directories exist.
std::optional<std::string> client_bin_dir(const lsp::FsConfig& fs, const std::string& client_id) {
    auto config = lsp::with_client_id(fs, client_id);
    auto uri = lsp::to_local_file_uri(config, json::value("/"));
    if (!uri) return std::nullopt;
    // The mapped path itself, not the URI text: that escapes a blank or a "%" in a directory name.
    std::filesystem::path root(uri->path);
    std::error_code ec;
    auto usr = root / "usr";
    if (!std::filesystem::exists(usr, ec)) return std::nullopt;
    auto bin = usr / "bin";
    if (!std::filesystem::exists(bin, ec)) return std::nullopt;
    return bin.string();
}

}  // namespace

asio::awaitable<Status> setup_client(asio::ip::tcp::socket socket, std::uint16_t port, ServicePtr service,
                                     log::SpanPtr span) {
    const log::Span* sp = span.get();
    const Settings& settings = service->settings;
    const InstanceMap& map = service->instances;
    WsBounds ws_bounds{.handshake = settings.client_handshake_timeout, .write = settings.client_write_timeout};
    auto upgraded = co_await accept_websocket(std::move(socket), ws_bounds);
    if (!upgraded) {
        if (upgraded.error().timed_out) {
            TL_DEBUG(sp, targets::client, "no upgrade request within the time-out, connection closed");
        } else {
            TL_WARN(sp, targets::client, "[AI Agent Server] accept connection error: " + upgraded.error().debug);
        }
        co_return Status{};
    }
    auto header = upgraded->headers.find(std::string(kClientIdHeader));
    if (header == upgraded->headers.end() || !valid_header_text(header->second) ||
        (!settings.fs.single_user && !safe_as_directory(header->second))) {
        co_return fail("missing or invalid client_id header");
    }
    std::string client_id = header->second;
    ClientReader reader{upgraded->conn, client_id, sp};
    ClientWriter writer{upgraded->conn};
    TL_DEBUG(sp, targets::client, "client_id: " + client_id);

    // Until it has initialised, a connection holds a descriptor and no server: it gets a bound.
    auto within = co_await read_client_message_within(reader, settings.client_handshake_timeout);
    if (!within) {
        TL_DEBUG(sp, targets::client, "no initialize request within the time-out, connection closed");
        co_return Status{};
    }
    std::optional<Message> first = std::move(*within);
    if (!first) co_return fail(Error("receive `initialize` request").context("channel closed"));
    rewrite_client_message(*first, reader, *service);
    auto* request = std::get_if<lsp::Request>(&*first);
    if (!request || request->method != "initialize") {
        co_return fail("first client message was not `initialize` request");
    }
    auto params = lsp::read_initialize_params(request->params.get());
    if (!params) co_return fail(std::move(params.error()).context("parse `initialize` request params"));

    bool desktop = settings.desktop;
    auto root = workspace_root_of(*params, desktop, sp);
    if (!root) co_return fail(std::move(root.error()).context("parse workspace root"));
    TL_DEBUG(sp, targets::client, "workspace_root: " + *root);

    std::error_code cwd_ec;
    auto cwd = std::filesystem::current_path(cwd_ec);
    KeyInputs inputs{
        .client_id = client_id,
        .workspace_root = *root,
        .external = params->client_info.is_ide_external.value_or(false),
        .control_plane = settings.control_plane,
        .electron_path = settings.electron_path,
        .own_path = settings.path,
        .cwd = cwd_ec ? std::string() : cwd.string(),
        .bin_dir = client_bin_dir(settings.fs, client_id),
    };
    InstanceKey key = make_instance_key(inputs);

    std::string key_string = instance_key_string(*params, client_id, desktop, settings.fs.single_user);
    TL_DEBUG(sp, targets::client, "instance key: " + key_string);
    TL_DEBUG(sp, targets::client, std::string("is desktop env: ") + (desktop ? "true" : "false"));

    // One start per key: the first client of a key starts its server, and the others of that key
    // wait for the outcome (a failed start leaves the key free, and each of them tries in turn,
    // as if it had come first). Clients of other keys go on meanwhile.
    std::shared_ptr<Instance> instance;
    bool reused = false;
    for (;;) {
        InstanceRegistry::Claim claim = map->claim(key_string);
        if (claim.instance) {
            instance = std::move(claim.instance);
            reused = true;
            // A client is joining: the idle collector, which takes an instance without clients once
            // it has been idle for its threshold, counts from now while this set-up registers.
            instance->last_activity.store(unix_now_secs(), std::memory_order_relaxed);
            TL_INFO(sp, targets::instance, "reusing ai completion server instance: " + key_string);
            break;
        }
        if (!claim.mine) {
            co_await InstanceRegistry::wait(std::move(claim.starting));
            // A client that has gone by the end of the wait starts no server of its own: a server
            // that hangs in its handshake would otherwise have every client that gave up on it
            // start one more, one after the other.
            if (client_has_left(reader)) {
                TL_DEBUG(sp, targets::client, "client left while its server was starting");
                co_return Status{};
            }
            continue;
        }
        StartClaim start(map, key_string, std::move(claim.starting));
        auto spawned = co_await spawn_instance(std::move(key), *params, key_string, map, settings.server, span);
        if (!spawned) co_return fail(std::move(spawned.error()).context("spawning instance"));
        instance = std::move(*spawned);
        start.started(instance);
        break;
    }
    TL_DEBUG(sp, targets::client, "instance 创建成功, pid: " + std::to_string(instance->pid));

    bool already_exist = false;
    if (reused) {
        already_exist = true;
        if (instance->clients.has(client_id, *root)) {
            TL_DEBUG(sp, targets::instance,
                     "exist client with same client_id: " + client_id + " and workspace_root: " + *root + ".");
            already_exist = false;
        }
    }
    lsp::InitializeResult result = instance->init_result;
    result.server_alreay_exist = already_exist;
    Message answer = lsp::ResponseSuccess{lsp::to_json(result), request->id};
    if (auto ec = co_await write_client_message(writer, answer)) {
        co_return fail(Error(ec.message()).context("send `initialize` response"));
    }
    TL_INFO(sp, targets::client, "initialized client");

    // The first clients of an instance are served on the instance's thread: a request and its
    // answer then cross no thread on their way. Beyond a handful, clients stay on the threads they
    // came in on, so that what the server sends to all of them goes out from every thread at once.
    auto executor = co_await asio::this_coro::executor;
    if (instance->executor && instance->executor != executor && instance->clients.size() < kClientsOnServerThread) {
        auto moved = move_connection(upgraded->conn, instance->executor);
        if (!moved) co_return fail(Error(moved.error().message()).context("move connection"));
        upgraded->conn = *moved;
        reader.conn = *moved;
        writer.conn = *moved;
        executor = instance->executor;
    }

    auto outbox = make_channel<Message>(kOutboxCapacity, {kOutboxBytes, lsp::message_weight});
    ClientEntry entry{.workspace_root = *root,
                      .init_params = std::make_shared<const lsp::InitializeParams>(std::move(*params)),
                      .client_id = client_id,
                      .outbox = std::move(outbox.first),
                      .port = port,
                      .connection = g_next_connection.fetch_add(1),
                      .conn = upgraded->conn};
    // The didCloses of a displaced entry's documents wait, if they must, on this task's context.
    std::vector<WaitingNotice> waiting;
    ClientRef displaced;
    auto here = co_await asio::this_coro::executor;
    if (!instance->clients.add(entry, queue_did_close(instance, sp, here, waiting), &displaced)) {
        // The server exited while this client was set up, and its clients have been closed: so is
        // this one, and its next connection starts a new server. The connection may have moved to
        // the server's thread: the reading ends, and the close starts, there.
        asio::post(executor, [reader = std::move(reader), conn = upgraded->conn, span]() mutable {
            finish_reading(reader);
            close_client_connection(conn);
        });
        co_return fail(Error("server has exited").context("register client"));
    }
    // A displaced connection that is still open has lost its entry: answers to what it asks would
    // come here. It is closed, and connects again under a port of its own.
    if (displaced && displaced->connection != entry.connection) close_client_connection(displaced->conn);
    // The writer runs before anything waits: the server may answer this client at once, and an
    // outbox nobody drains would hold up its messages to every client of the instance.
    spawn_detached(executor, client_writer_task(std::move(writer), std::move(outbox.second), span));
    spawn_detached(executor, run_client_loop(std::move(reader), std::move(entry), instance, std::move(service), span));
    co_await send_waiting_closes(instance, waiting, sp);
    co_return Status{};
}

}  // namespace tl::proxy
