#include "proxy/client.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "config/app_config.hpp"
#include "core/env.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"
#include "json/json.hpp"
#include "monitoring/report.hpp"
#include "protocol/fs.hpp"
#include "protocol/records.hpp"
#include "protocol/tagged_id.hpp"
#include "protocol/uri.hpp"
#include "proxy/child_process.hpp"
#include "proxy/local_requests.hpp"
#include "proxy/routing.hpp"
#include "proxy/settings.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using lsp::Message;

namespace {

constexpr std::size_t kOutboxCapacity = 16;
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

bool is_dot_segment(std::string_view seg, bool two) {
    // A dot may also be spelled "%2e" or "%2E".
    int dots = 0;
    std::size_t i = 0;
    while (i < seg.size()) {
        if (seg[i] == '.') {
            ++i;
        } else if (i + 2 < seg.size() + 0 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
            i += 3;
        } else {
            return false;
        }
        ++dots;
    }
    return dots == (two ? 2 : 1);
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Removes "." and ".." segments of a path (RFC 3986, 5.2.4) and writes it back.
std::string normalize_path(std::string_view path) {
    bool absolute = path.starts_with('/');
    if (absolute) path.remove_prefix(1);
    std::vector<std::string_view> out;
    bool trailing = false;
    while (true) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        bool last = slash == std::string_view::npos;
        trailing = false;
        if (is_dot_segment(seg, false)) {
            trailing = last;
        } else if (is_dot_segment(seg, true)) {
            if (!out.empty()) out.pop_back();
            trailing = last;
        } else {
            out.push_back(seg);
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    if (trailing) out.push_back({});
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) text += '/';
        text += out[i];
    }
    return text;
}

}  // namespace

Result<std::string> parse_workspace_root(std::string_view text, bool desktop, const log::Span* span) {
    if (desktop) {
        TL_INFO(span, targets::client, "desktop not need parse uri");
        return std::string(text);
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(Error(parsed.error().message()).context("failed to parse URI"));
    const auto& url = *parsed;
    std::string path(url.encoded_path());
    TL_INFO(span, targets::client,
            "root_uri: " + std::string(text) + ", scheme: " + std::string(url.scheme()) + ", path: " + debug(path));
    std::string scheme(url.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return fail("only `file://` URIs are supported");
    std::string decoded = percent_decode(normalize_path(path));
    if (auto fault = check_utf8(decoded)) {
        return fail(Error(utf8_error_text(*fault)).context("decoded URI was not valid utf-8"));
    }
    return decoded;
}

Result<std::string> parse_workspace_root(std::string_view text) {
    return parse_workspace_root(text, is_desktop(), nullptr);
}

Result<std::string> workspace_root_of(const lsp::InitializeParams& params, bool desktop, const log::Span* span) {
    if (params.workspace_folders.size() > 1) {
        auto r = parse_workspace_root(params.workspace_folders[0].uri, desktop, span);
        if (!r) return fail(std::move(r.error()).context("parse initParams.workspaceFolders[0].uri"));
        return r;
    }
    if (params.root_uri) {
        auto r = parse_workspace_root(*params.root_uri, desktop, span);
        if (!r) return fail(std::move(r.error()).context("parse initParams.rootUri"));
        return r;
    }
    if (params.root_path) return *params.root_path;
    return std::string();
}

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
std::optional<std::string> client_bin_dir(const std::string& client_id) {
    auto config = lsp::with_client_id(fs_config(), client_id);
    auto uri = lsp::to_local_file_uri(config, json::value("/"));
    if (!uri) return std::nullopt;
    std::filesystem::path root(lsp::uri_to_string(*uri));
    std::error_code ec;
    auto usr = root / "usr";
    if (!std::filesystem::exists(usr, ec)) return std::nullopt;
    auto bin = usr / "bin";
    if (!std::filesystem::exists(bin, ec)) return std::nullopt;
    return bin.string();
}

lsp::Notification empty_notification(std::string method) { return {std::move(method), json::object()}; }

}  // namespace

asio::awaitable<Status> setup_client(asio::ip::tcp::socket socket, std::uint16_t port, InstanceMap map,
                                     log::SpanPtr span) {
    const log::Span* sp = span.get();
    auto upgraded = co_await accept_websocket(std::move(socket));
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
        (!fs_config().single_user && !safe_as_directory(header->second))) {
        co_return fail("missing or invalid client_id header");
    }
    std::string client_id = header->second;
    ClientReader reader{upgraded->conn, client_id, sp};
    ClientWriter writer{upgraded->conn};
    TL_DEBUG(sp, targets::client, "client_id: " + client_id);

    // Until it has initialised, a connection holds a descriptor and no server: it gets a bound.
    auto within = co_await read_client_message_within(reader, client_handshake_timeout());
    if (!within) {
        TL_DEBUG(sp, targets::client, "no initialize request within the time-out, connection closed");
        co_return Status{};
    }
    std::optional<Message> first = std::move(*within);
    if (!first) co_return fail(Error("receive `initialize` request").context("channel closed"));
    auto* request = std::get_if<lsp::Request>(&*first);
    if (!request || request->method != "initialize") {
        co_return fail("first client message was not `initialize` request");
    }
    auto params = lsp::read_initialize_params(request->params);
    if (!params) co_return fail(std::move(params.error()).context("parse `initialize` request params"));

    bool desktop = is_desktop();
    auto root = workspace_root_of(*params, desktop, sp);
    if (!root) co_return fail(std::move(root.error()).context("parse workspace root"));
    TL_DEBUG(sp, targets::client, "workspace_root: " + *root);

    std::error_code cwd_ec;
    auto cwd = std::filesystem::current_path(cwd_ec);
    KeyInputs inputs{
        .client_id = client_id,
        .workspace_root = *root,
        .external = params->client_info.is_ide_external.value_or(false),
        .control_plane = env_text("SKELMOOR_CONTROL_PLANE").value_or(""),
        .electron_path = env_text("ZELKO_ELECTRON_PATH"),
        .own_path = env_text("PATH").value_or(""),
        .cwd = cwd_ec ? std::string() : cwd.string(),
        .bin_dir = client_bin_dir(client_id),
    };
    InstanceKey key = make_instance_key(inputs);

    std::string key_string = instance_key_string(*params, client_id, desktop, fs_config().single_user);
    TL_DEBUG(sp, targets::client, "instance key: " + key_string);
    TL_DEBUG(sp, targets::client, std::string("is desktop env: ") + (is_desktop() ? "true" : "false"));

    std::shared_ptr<Instance> instance;
    bool reused = false;
    {
        auto instances = co_await map->lock();
        auto found = instances->find(key_string);
        if (found != instances->end()) {
            instance = found->second;
            reused = true;
            TL_INFO(sp, targets::instance, "reusing ai completion server instance: " + key_string);
        } else {
            auto spawned = co_await spawn_instance(std::move(key), *params, key_string, map, span);
            if (!spawned) co_return fail(std::move(spawned.error()).context("spawning instance"));
            instance = std::move(*spawned);
            instances->emplace(key_string, instance);
        }
    }
    TL_DEBUG(sp, targets::client, "instance 创建成功, pid: " + std::to_string(instance->pid));

    bool already_exist = false;
    if (reused) {
        already_exist = true;
        auto clients = co_await instance->clients.lock();
        for (const auto& [p, entry] : *clients) {
            if (entry.workspace_root == *root && entry.client_id == client_id) {
                TL_DEBUG(sp, targets::instance,
                         "exist client with same client_id: " + client_id + " and workspace_root: " + *root + ".");
                already_exist = false;
                break;
            }
        }
    }
    lsp::InitializeResult result = instance->init_result;
    result.server_alreay_exist = already_exist;
    Message answer = lsp::ResponseSuccess{lsp::to_json(result), request->id};
    if (auto ec = co_await write_client_message(writer, answer)) {
        co_return fail(Error(ec.message()).context("send `initialize` response"));
    }
    TL_INFO(sp, targets::client, "initialized client");

    auto outbox = make_channel<Message>(kOutboxCapacity);
    ClientEntry entry{.workspace_root = *root,
                      .init_params = std::move(*params),
                      .client_id = client_id,
                      .outbox = std::move(outbox.first),
                      .port = port,
                      .open_documents = {},
                      .connection = g_next_connection.fetch_add(1),
                      .conn = upgraded->conn};
    auto executor = co_await asio::this_coro::executor;
    spawn_detached(executor, client_writer_task(std::move(writer), std::move(outbox.second), span));
    {
        // A port still registered belongs to a connection whose clean-up has not run yet; the new
        // connection takes its place, and the old loop's clean-up leaves the new entry alone.
        auto clients = co_await instance->clients.lock();
        (*clients)[port] = entry;
    }
    spawn_detached(executor, run_client_loop(std::move(reader), std::move(entry), std::move(instance), std::move(span)));
    co_return Status{};
}

// ---- routing helpers -----------------------------------------------------------------------

namespace {

// What every message for a server goes through before it is queued: the log line and, for a
// completion request, the report.
void note_for_server(const Instance& instance, const Message& message, const log::Span* span) {
    TL_DEBUG(span, targets::instance, "<- C2P: " + debug(message));
    if (auto* req = std::get_if<lsp::Request>(&message);
        req && req->method == "code/get_completion" && req->params.is_object() &&
        monitoring::reports_for(instance.init_params)) {
        const auto& params = req->params.get_object();
        const json::value* trigger = params.if_contains("triggerTs");
        std::optional<std::string> text;
        if (!trigger) {
            text = "code/get_completion request, id: " + debug(req->id);
        } else if (trigger->is_int64() || (trigger->is_uint64() && trigger->get_uint64() <= INT64_MAX)) {
            std::int64_t ts = trigger->is_int64() ? trigger->get_int64() : static_cast<std::int64_t>(trigger->get_uint64());
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            text = fmt::format("code/get_completion request, timestamp difference: {}, id: {}", now - ts, debug(*req));
        }
        if (text) monitoring::report_message(instance.init_params, *text, "c2p", "success");
    }
}

}  // namespace

asio::awaitable<bool> send_to_server(const std::shared_ptr<Instance>& instance, Message message,
                                     const log::Span* span) {
    note_for_server(*instance, message, span);
    co_return co_await instance->server_tx.send(std::move(message));
}

asio::awaitable<bool> send_to_server_within(const std::shared_ptr<Instance>& instance, Message message,
                                            const log::Span* span, std::chrono::milliseconds bound) {
    note_for_server(*instance, message, span);
    using Try = Sender<Message>::TrySend;
    Try outcome = instance->server_tx.try_send_keep(message);
    if (outcome != Try::Full) co_return outcome == Try::Sent;
    // The queue is full only while the server is behind on its input, so checking again now and
    // then costs nothing on the usual path.
    auto deadline = std::chrono::steady_clock::now() + bound;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (outcome == Try::Full && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        outcome = instance->server_tx.try_send_keep(message);
    }
    if (outcome == Try::Full) {
        // Dropped without a word, the message would simply be missing on the server's side.
        std::string_view method = "(response)";
        if (auto* req = std::get_if<lsp::Request>(&message)) method = req->method;
        if (auto* notif = std::get_if<lsp::Notification>(&message)) method = notif->method;
        TL_WARN(span, targets::instance, "server is not reading its input, message dropped",
                log::field("method", std::string(method)), log::field("instance", instance->key));
    }
    co_return outcome == Try::Sent;
}

asio::awaitable<bool> send_to_server_from(const std::shared_ptr<Instance>& instance, Message message,
                                          const log::Span* span, ClientReader& reader) {
    note_for_server(*instance, message, span);
    using Try = Sender<Message>::TrySend;
    Try outcome = instance->server_tx.try_send_keep(message);
    if (outcome != Try::Full) co_return outcome == Try::Sent;
    // The server is behind on its input. The wait may be long (a server that stopped reading never
    // makes room), so the client's connection is watched meanwhile: when it ends, so does the wait.
    CallOff call_off;
    hold_connection(reader, [&call_off] { call_off.fire(); });
    bool sent = co_await instance->server_tx.send(std::move(message), call_off);
    release_connection(reader);
    co_return sent;
}

std::chrono::seconds locked_server_send_bound() {
    static const std::chrono::seconds secs(env_seconds("ZELKO_SERVER_SEND_TIMEOUT_SECS", 30));
    return secs;
}



asio::awaitable<bool> send_to_client(const ClientEntry& client, Message message) {
    if (auto* res = std::get_if<lsp::ResponseSuccess>(&message); res && monitoring::reports_for(client.init_params)) {
        monitoring::report_message(client.init_params, "Response message will send to client id:" + debug(*res), "p2c",
                                   "success");
    }
    co_return co_await client.outbox.send(std::move(message));
}

ClientEntry* client_by_port(ClientMap& clients, std::uint16_t port) {
    auto it = clients.find(port);
    return it == clients.end() ? nullptr : &it->second;
}

asio::awaitable<void> close_document(const std::vector<std::string>& uris, const std::shared_ptr<Instance>& instance,
                                     ClientMap& clients, const log::Span* span) {
    for (const auto& uri : uris) {
        bool still_open = false;
        for (const auto& [port, entry] : clients) {
            if (entry.open_documents.contains(uri)) {
                still_open = true;
                break;
            }
        }
        if (still_open) {
            TL_DEBUG(span, targets::instance, "file still opened by another client", log::field("uri", uri));
            continue;
        }
        json::object text_document;
        text_document["uri"] = uri;
        json::object params;
        params["textDocument"] = std::move(text_document);
        Message notif = lsp::Notification{"textDocument/didClose", std::move(params)};
        TL_DEBUG(span, targets::instance, "last client closed file", log::field("notif", notif));
        co_await send_to_server_within(instance, std::move(notif), span, locked_server_send_bound());
    }
}

// ---- the client loop ------------------------------------------------------------------------

namespace {

enum class Next { Continue, End };

// The registered entry of this connection, or null when it is gone (or belongs to a newer
// connection from the same port).
ClientEntry* own_entry(ClientMap& clients, const ClientEntry& self) {
    ClientEntry* e = client_by_port(clients, self.port);
    return e && e->connection == self.connection ? e : nullptr;
}

asio::awaitable<void> did_open(const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                               const json::value& params, const log::Span* span) {
    auto parsed = lsp::read_did_open_params(params);
    if (!parsed) {
        TL_WARN(span, targets::client, "error opening file",
                log::display("err", std::move(parsed.error()).context("parsing params").report()));
        co_return;
    }
    const std::string& uri = parsed->text_document.uri;
    bool missing = false;
    {
        auto clients = co_await instance->clients.lock();
        bool opened = false;
        for (const auto& [port, entry] : *clients) {
            if (entry.open_documents.contains(uri)) {
                opened = true;
                break;
            }
        }
        if (opened) TL_DEBUG(span, targets::instance, "file is already opened by another client", log::field("uri", uri));
        if (ClientEntry* entry = own_entry(*clients, self)) {
            // A document whose didOpen never reached the server is not open there: recording it
            // would keep every later didOpen of it from being sent.
            bool known = opened;
            if (!opened) {
                Message notif = lsp::Notification{"textDocument/didOpen", lsp::to_json(*parsed)};
                known = co_await send_to_server_within(instance, std::move(notif), span, locked_server_send_bound());
            }
            if (known) entry->open_documents.insert(uri);
        } else {
            missing = true;
        }
    }
    if (missing) TL_WARN(span, targets::client, "error opening file", log::display("err", "no matching client"));
}

asio::awaitable<void> did_close(const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                                const json::value& params, const log::Span* span) {
    auto parsed = lsp::read_did_close_params(params);
    if (!parsed) {
        TL_WARN(span, targets::client, "error closing file",
                log::display("err", std::move(parsed.error()).context("parsing params").report()));
        co_return;
    }
    bool missing = false;
    {
        auto clients = co_await instance->clients.lock();
        if (ClientEntry* entry = own_entry(*clients, self)) {
            entry->open_documents.erase(parsed->text_document.uri);
            std::vector<std::string> closed{parsed->text_document.uri};
            co_await close_document(closed, instance, *clients, span);
        } else {
            missing = true;
        }
    }
    if (missing) TL_WARN(span, targets::client, "error closing file", log::display("err", "no matching client"));
}

// Adds the configuration's version code to the headers the client announces.
json::value enrich_headers(const json::value& params) {
    json::value copy = params;
    if (auto* obj = copy.if_object()) {
        const json::value* region_value = obj->if_contains("region");
        std::string region = region_value && region_value->is_string() ? std::string(region_value->get_string()) : "cn";
        const json::value* external = obj->if_contains("isExternal");
        bool internal = !(external && external->is_bool() && external->get_bool());
        const config::CommonConfig& cfg = config::get_ai_config(region, internal);
        if (auto* headers = obj->if_contains("headers"); headers && headers->is_object()) {
            headers->get_object()["x-ide-version-code"] = cfg.version_code;
        }
    }
    return copy;
}

asio::awaitable<Next> handle_request(lsp::Request& req, const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                                     ClientReader& reader, const log::Span* span) {
    if (req.method == "shutdown") {
        TL_INFO(span, targets::client, "client sent shutdown request, sending a response and closing connection");
        Message answer = lsp::ResponseSuccess{nullptr, std::move(req.id)};
        co_await send_to_client(self, std::move(answer));
        co_return Next::End;
    }
    if (req.method == "process/exec") {
        TL_INFO(span, targets::client, "client sent process/exec, sending a response with exec result");
        // The command may run long: when the client's connection ends meanwhile, the command is
        // stopped and the loop ends, so the client does not stay registered for ever.
        CallOff call_off;
        hold_connection(reader, [&call_off] { call_off.fire(); });
        lsp::ExecuteCommandResult result = co_await run_command(req.params, span, call_off);
        release_connection(reader);
        if (call_off.fired()) {
            TL_DEBUG(span, targets::client, "client disconnected");
            co_return Next::End;
        }
        Message answer = lsp::ResponseSuccess{lsp::to_json(result), std::move(req.id)};
        co_await send_to_client(self, std::move(answer));
        co_return Next::Continue;
    }
    if (req.method == "os/device_info") {
        TL_INFO(span, targets::client, "client sent os/device_info request, sending a response with device info");
        Message answer = lsp::ResponseSuccess{lsp::to_json(device_info()), std::move(req.id)};
        co_await send_to_client(self, std::move(answer));
        co_return Next::Continue;
    }
    req.id = lsp::RequestId{lsp::format_tagged_id(req.id, lsp::IdTag::Port{self.port})};
    bool sent = co_await send_to_server_from(instance, std::move(req), span, reader);
    co_return sent ? Next::Continue : Next::End;
}

asio::awaitable<Next> handle_notification(lsp::Notification& notif, const ClientEntry& self,
                                          const std::shared_ptr<Instance>& instance, ClientReader& reader,
                                          const log::Span* span) {
    if (notif.method == "$/exit") {
        Message exit_all = empty_notification("$/exit");
        {
            auto clients = co_await instance->clients.lock();
            for (const auto& [port, entry] : *clients) co_await send_to_client(entry, exit_all);
        }
        Message exit_server = empty_notification("exit");
        co_await send_to_server_from(instance, std::move(exit_server), span, reader);
        co_return Next::End;
    }
    if (notif.method == "$/ping") {
        Message pong = empty_notification("$/pong");
        co_await send_to_client(self, std::move(pong));
        co_return Next::Continue;
    }
    if (notif.method == "textDocument/didOpen") {
        co_await did_open(self, instance, notif.params, span);
        co_return Next::Continue;
    }
    if (notif.method == "textDocument/didClose") {
        co_await did_close(self, instance, notif.params, span);
        co_return Next::Continue;
    }
    if (notif.method == "common/update_header") {
        json::value params = enrich_headers(notif.params);
        if (log::enabled(log::Level::Info, targets::client)) {
            std::string text = "common/update_header notification after: ";
            lsp::debug_fmt_header(text, params);
            TL_INFO(span, targets::client, text);
        }
        Message enriched = lsp::Notification{std::move(notif.method), std::move(params)};
        bool sent = co_await send_to_server_from(instance, std::move(enriched), span, reader);
        co_return sent ? Next::Continue : Next::End;
    }
    bool sent = co_await send_to_server_from(instance, std::move(notif), span, reader);
    co_return sent ? Next::Continue : Next::End;
}

asio::awaitable<Next> handle_message(Message& message, const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                                     ClientReader& reader, const log::Span* span) {
    if (auto* req = std::get_if<lsp::Request>(&message)) {
        co_return co_await handle_request(*req, self, instance, reader, span);
    }
    if (auto* notif = std::get_if<lsp::Notification>(&message)) {
        co_return co_await handle_notification(*notif, self, instance, reader, span);
    }
    if (std::holds_alternative<lsp::ResponseError>(message)) {
        TL_WARN(span, targets::client, "client responded with error", log::field("res", message));
        co_return Next::Continue;
    }
    auto& res = std::get<lsp::ResponseSuccess>(message);
    lsp::TaggedId tagged = lsp::parse_tagged_id(res.id, span);
    if (tagged.tag.is_forward()) {
        res.id = std::move(tagged.inner);
        bool sent = co_await send_to_server_from(instance, std::move(message), span, reader);
        co_return sent ? Next::Continue : Next::End;
    }
    if (!tagged.tag.is_drop()) TL_DEBUG(span, targets::client, "unexpected client response", log::field("res", message));
    co_return Next::Continue;
}

asio::awaitable<void> client_loop_body(ClientReader& reader, const ClientEntry& self,
                                       const std::shared_ptr<Instance>& instance, const log::Span* span) {
    for (;;) {
        std::optional<Message> message = co_await read_client_message(reader);
        if (!message) {
            TL_DEBUG(span, targets::client, "client disconnected");
            co_return;
        }
        instance->last_activity.store(unix_now_secs(), std::memory_order_relaxed);
        Next next = co_await handle_message(*message, self, instance, reader, span);
        if (next == Next::End) co_return;
    }
}

asio::awaitable<void> clean_up(const ClientEntry& self, const std::shared_ptr<Instance>& instance,
                               const log::Span* span) {
    TL_DEBUG(span, targets::instance, "cleaning up client");
    bool missing = false;
    {
        auto clients = co_await instance->clients.lock();
        if (ClientEntry* entry = own_entry(*clients, self)) {
            std::vector<std::string> documents(entry->open_documents.begin(), entry->open_documents.end());
            clients->erase(self.port);
            co_await close_document(documents, instance, *clients, span);
        } else {
            missing = true;
        }
    }
    if (missing) TL_WARN(span, targets::client, "error cleaning up after a client", log::display("err", "client was not connected"));
}

}  // namespace

asio::awaitable<void> run_client_loop(ClientReader reader, ClientEntry self, std::shared_ptr<Instance> instance,
                                      log::SpanPtr span) {
    // The clean-up runs however the loop ends, a panic included: otherwise the instance would keep
    // a dead client for ever and never be retired.
    std::exception_ptr panic;
    try {
        co_await client_loop_body(reader, self, instance, span.get());
    } catch (...) {
        panic = std::current_exception();
    }
    co_await clean_up(self, instance, span.get());
    finish_reading(reader);
    if (panic) std::rethrow_exception(panic);
}

}  // namespace tl::proxy
