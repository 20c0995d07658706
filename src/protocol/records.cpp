#include "protocol/records.hpp"

#include <charconv>
#include <concepts>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "json/json.hpp"

namespace tl::lsp {

namespace json = boost::json;

namespace {

// ---- reading -------------------------------------------------------------------------------
//
// Every record reads from an object by member name (unknown members are skipped) or from an
// array holding the members in declared order. An optional member that holds null is absent; a
// required one may not be null unless it takes any JSON value. The first violation fails the
// whole record.

tl::Error invalid_type(const json::value& v, std::string_view expected) {
    return tl::Error(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

Result<std::string> read_string(const json::value& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return std::string(v.get_string());
}

Result<bool> read_bool(const json::value& v) {
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    return v.get_bool();
}

Result<json::value> read_any(const json::value& v) { return v; }

template <std::integral T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    return "i64";
}

// Integers only (a fraction or an exponent makes a double, which is refused), within T's range.
template <std::integral T>
Result<T> read_int(const json::value& v) {
    if (v.is_int64()) {
        std::int64_t n = v.get_int64();
        if (std::in_range<T>(n)) return static_cast<T>(n);
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, int_name<T>()));
    }
    if (v.is_uint64()) {
        std::uint64_t n = v.get_uint64();
        if (std::in_range<T>(n)) return static_cast<T>(n);
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, int_name<T>()));
    }
    return fail(invalid_type(v, int_name<T>()));
}

template <class F>
auto read_list(const json::value& v, F read_element)
    -> Result<std::vector<typename std::invoke_result_t<F, const json::value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const json::value&>::value_type;
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
        auto r = read_element(e);
        if (!r) return fail(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

Result<std::vector<std::string>> read_string_list(const json::value& v) {
    return read_list(v, read_string);
}

// The members of one record being read, by name or by position.
class Members {
public:
    // `record` names the record in errors; `count` is its number of members.
    static Result<Members> open(const json::value& v, std::string_view record, std::size_t count) {
        if (v.is_object()) return Members(&v.get_object(), nullptr, record, count);
        if (v.is_array()) return Members(nullptr, &v.get_array(), record, count);
        return fail(invalid_type(v, fmt::format("struct {}", record)));
    }

    // Members are asked for in declared order.
    template <class T, class F>
    Status required(std::string_view key, T& out, F read) {
        const json::value* v = lookup(key);
        if (!repeated_.empty()) return fail(duplicate_field(repeated_));
        if (v == nullptr) {
            if (arr_) return fail(short_array());
            return fail(fmt::format("missing field `{}`", key));
        }
        auto r = read(*v);
        if (!r) return fail(std::move(r.error()));
        out = std::move(*r);
        return {};
    }

    template <class T, class F>
    Status optional(std::string_view key, std::optional<T>& out, F read) {
        const json::value* v = lookup(key);
        if (!repeated_.empty()) return fail(duplicate_field(repeated_));
        if (v == nullptr && arr_) return fail(short_array());
        if (v == nullptr || v->is_null()) {
            out.reset();
            return {};
        }
        auto r = read(*v);
        if (!r) return fail(std::move(r.error()));
        out = std::move(*r);
        return {};
    }

    // A member that takes its default when missing (null is an error).
    template <class T, class F>
    Status defaulted(std::string_view key, T& out, F read) {
        const json::value* v = lookup(key);
        if (!repeated_.empty()) return fail(duplicate_field(repeated_));
        if (v == nullptr) {
            out = T{};
            return {};
        }
        auto r = read(*v);
        if (!r) return fail(std::move(r.error()));
        out = std::move(*r);
        return {};
    }

    // The array form may not hold more elements than the record has members.
    [[nodiscard]] Status finish() const {
        if (arr_ && arr_->size() > count_) {
            return fail(fmt::format("invalid length {}, expected fewer elements in array",
                                    arr_->size()));
        }
        return {};
    }

private:
    Members(const json::object* obj, const json::array* arr, std::string_view record,
            std::size_t count)
        : obj_(obj), arr_(arr), record_(record), count_(count) {}

    // The member of `key`; a name the text gave twice is an error of its own.
    const json::value* lookup(std::string_view key) {
        if (obj_) {
            if (repeated_member(*obj_, key)) {
                repeated_ = key;
                return nullptr;
            }
            return obj_->if_contains(key);
        }
        std::size_t i = index_++;
        return i < arr_->size() ? &(*arr_)[i] : nullptr;
    }

    [[nodiscard]] tl::Error short_array() const {
        return tl::Error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                 arr_->size(), record_, count_));
    }

    const json::object* obj_;
    const json::array* arr_;
    std::string_view record_;
    std::size_t count_;
    std::size_t index_ = 0;
    std::string_view repeated_;
};

#define TL_TRY(expr)                                              \
    do {                                                          \
        if (auto tl_try_status = (expr); !tl_try_status)          \
            return std::unexpected(std::move(tl_try_status.error())); \
    } while (0)

Result<TraceValue> read_trace_value(const json::value& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    std::string_view s = v.get_string();
    if (s == "off") return TraceValue::Off;
    if (s == "messages") return TraceValue::Messages;
    if (s == "verbose") return TraceValue::Verbose;
    return fail(fmt::format("unknown variant `{}`, expected one of `off`, `messages`, `verbose`", s));
}

Result<ClientInfo> read_client_info(const json::value& v) {
    auto m = Members::open(v, "ClientInfo", 16);
    if (!m) return fail(std::move(m.error()));
    ClientInfo c;
    TL_TRY(m->optional("version", c.version, read_string));
    TL_TRY(m->optional("channel", c.channel, read_string));
    TL_TRY(m->optional("domain", c.domain, read_string));
    TL_TRY(m->optional("envId", c.env_id, read_string));
    TL_TRY(m->optional("isProd", c.is_prod, read_bool));
    TL_TRY(m->optional("ideVersion", c.ide_version, read_string));
    TL_TRY(m->optional("extensionVersion", c.extension_version, read_string));
    TL_TRY(m->optional("isSSHRemote", c.is_s_s_h_remote, read_bool));
    TL_TRY(m->required("xAppId", c.x_app_id, read_string));
    TL_TRY(m->required("sessionID", c.session_i_d, read_string));
    TL_TRY(m->optional("isIDEExternal", c.is_i_d_e_external, read_bool));
    TL_TRY(m->optional("header", c.header, read_any));
    TL_TRY(m->optional("disableRemoteLog", c.disable_remote_log, read_bool));
    TL_TRY(m->optional("region", c.region, read_string));
    TL_TRY(m->optional("duvConfig", c.duv_config, read_any));
    TL_TRY(m->optional("versionCode", c.version_code, read_int<std::int32_t>));
    TL_TRY(m->finish());
    return c;
}

Result<ServerInfo> read_server_info(const json::value& v) {
    auto m = Members::open(v, "ServerInfo", 2);
    if (!m) return fail(std::move(m.error()));
    ServerInfo s;
    TL_TRY(m->required("name", s.name, read_string));
    TL_TRY(m->optional("version", s.version, read_string));
    TL_TRY(m->finish());
    return s;
}

Result<std::vector<WorkspaceFolder>> read_folder_list(const json::value& v) {
    return read_list(v, read_workspace_folder);
}

Result<TextDocumentItem> read_text_document_item(const json::value& v) {
    auto m = Members::open(v, "TextDocumentItem", 4);
    if (!m) return fail(std::move(m.error()));
    TextDocumentItem d;
    TL_TRY(m->required("uri", d.uri, read_string));
    TL_TRY(m->required("languageId", d.language_id, read_string));
    TL_TRY(m->required("version", d.version, read_int<std::uint64_t>));
    TL_TRY(m->required("text", d.text, read_string));
    TL_TRY(m->finish());
    return d;
}

Result<TextDocumentIdentifier> read_text_document_identifier(const json::value& v) {
    auto m = Members::open(v, "TextDocumentIdentifier", 1);
    if (!m) return fail(std::move(m.error()));
    TextDocumentIdentifier d;
    TL_TRY(m->required("uri", d.uri, read_string));
    TL_TRY(m->finish());
    return d;
}

Result<WorkspaceFoldersChangeEvent> read_folders_change_event(const json::value& v) {
    auto m = Members::open(v, "WorkspaceFoldersChangeEvent", 2);
    if (!m) return fail(std::move(m.error()));
    WorkspaceFoldersChangeEvent e;
    TL_TRY(m->required("added", e.added, read_folder_list));
    TL_TRY(m->required("removed", e.removed, read_folder_list));
    TL_TRY(m->finish());
    return e;
}

// ---- writing -------------------------------------------------------------------------------

template <class T>
json::value optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    return json::value(*v);
}

json::value optional_value(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return json::value(json::string_view(*v));
}

json::value optional_value(const std::optional<json::value>& v) {
    if (!v) return nullptr;
    return *v;
}

json::value text(const std::string& s) { return json::value(json::string_view(s)); }

// ---- debug forms ---------------------------------------------------------------------------

void optional_json_field(DebugStruct& s, std::string_view name, const std::optional<json::value>& v,
                         bool header) {
    if (!v) {
        s.raw_field(name, "None");
        return;
    }
    std::string t = "Some(";
    if (header) {
        debug_fmt_header(t, *v);
    } else {
        debug_fmt(t, *v);
    }
    t += ')';
    s.raw_field(name, t);
}

}  // namespace

Result<WorkspaceFolder> read_workspace_folder(const json::value& v) {
    auto m = Members::open(v, "WorkspaceFolder", 2);
    if (!m) return fail(std::move(m.error()));
    WorkspaceFolder f;
    TL_TRY(m->required("uri", f.uri, read_string));
    TL_TRY(m->required("name", f.name, read_string));
    TL_TRY(m->finish());
    return f;
}

Result<InitializeParams> read_initialize_params(const json::value& v) {
    auto m = Members::open(v, "InitializeParams", 8);
    if (!m) return fail(std::move(m.error()));
    InitializeParams p;
    TL_TRY(m->optional("processId", p.process_id, read_int<std::uint32_t>));
    TL_TRY(m->optional("userId", p.user_id, read_string));
    TL_TRY(m->required("clientInfo", p.client_info, read_client_info));
    TL_TRY(m->optional("locale", p.locale, read_string));
    TL_TRY(m->optional("rootPath", p.root_path, read_string));
    TL_TRY(m->optional("rootUri", p.root_uri, read_string));
    TL_TRY(m->optional("trace", p.trace, read_trace_value));
    TL_TRY(m->defaulted("workspaceFolders", p.workspace_folders, read_folder_list));
    TL_TRY(m->finish());
    return p;
}

Result<InitializeResult> read_initialize_result(const json::value& v) {
    auto m = Members::open(v, "InitializeResult", 3);
    if (!m) return fail(std::move(m.error()));
    InitializeResult r;
    TL_TRY(m->required("capabilities", r.capabilities, read_any));
    TL_TRY(m->optional("serverInfo", r.server_info, read_server_info));
    TL_TRY(m->optional("serverAlreayExist", r.server_alreay_exist, read_bool));
    TL_TRY(m->finish());
    return r;
}

Result<DidOpenTextDocumentParams> read_did_open_params(const json::value& v) {
    auto m = Members::open(v, "DidOpenTextDocumentParams", 1);
    if (!m) return fail(std::move(m.error()));
    DidOpenTextDocumentParams p;
    TL_TRY(m->required("textDocument", p.text_document, read_text_document_item));
    TL_TRY(m->finish());
    return p;
}

Result<DidCloseTextDocumentParams> read_did_close_params(const json::value& v) {
    auto m = Members::open(v, "DidCloseTextDocumentParams", 1);
    if (!m) return fail(std::move(m.error()));
    DidCloseTextDocumentParams p;
    TL_TRY(m->required("textDocument", p.text_document, read_text_document_identifier));
    TL_TRY(m->finish());
    return p;
}

Result<DidChangeWorkspaceFoldersParams> read_did_change_workspace_folders_params(
    const json::value& v) {
    auto m = Members::open(v, "DidChangeWorkspaceFoldersParams", 1);
    if (!m) return fail(std::move(m.error()));
    DidChangeWorkspaceFoldersParams p;
    TL_TRY(m->required("event", p.event, read_folders_change_event));
    TL_TRY(m->finish());
    return p;
}

Result<ExecuteCommandParams> read_execute_command_params(const json::value& v) {
    auto m = Members::open(v, "ExecuteCommandParams", 3);
    if (!m) return fail(std::move(m.error()));
    ExecuteCommandParams p;
    TL_TRY(m->required("command", p.command, read_string));
    TL_TRY(m->optional("arguments", p.arguments, read_string_list));
    TL_TRY(m->optional("cwd", p.cwd, read_string));
    TL_TRY(m->finish());
    return p;
}

json::value to_json(TraceValue t) {
    switch (t) {
        case TraceValue::Off: return "off";
        case TraceValue::Messages: return "messages";
        case TraceValue::Verbose: return "verbose";
    }
    return "off";
}

json::value to_json(const WorkspaceFolder& f) {
    json::object o;
    o.reserve(2);
    o.emplace("uri", text(f.uri));
    o.emplace("name", text(f.name));
    return o;
}

json::value to_json(const ClientInfo& c) {
    json::object o;
    o.reserve(16);
    o.emplace("version", optional_value(c.version));
    o.emplace("channel", optional_value(c.channel));
    o.emplace("domain", optional_value(c.domain));
    o.emplace("envId", optional_value(c.env_id));
    o.emplace("isProd", optional_value(c.is_prod));
    o.emplace("ideVersion", optional_value(c.ide_version));
    o.emplace("extensionVersion", optional_value(c.extension_version));
    o.emplace("isSSHRemote", optional_value(c.is_s_s_h_remote));
    o.emplace("xAppId", text(c.x_app_id));
    o.emplace("sessionID", text(c.session_i_d));
    o.emplace("isIDEExternal", optional_value(c.is_i_d_e_external));
    o.emplace("header", optional_value(c.header));
    o.emplace("disableRemoteLog", optional_value(c.disable_remote_log));
    o.emplace("region", optional_value(c.region));
    o.emplace("duvConfig", optional_value(c.duv_config));
    o.emplace("versionCode", optional_value(c.version_code));
    return o;
}

json::value to_json(const InitializeParams& p) {
    json::object o;
    o.reserve(8);
    o.emplace("processId", optional_value(p.process_id));
    if (p.user_id) o.emplace("userId", text(*p.user_id));
    o.emplace("clientInfo", to_json(p.client_info));
    if (p.locale) o.emplace("locale", text(*p.locale));
    if (p.root_path) o.emplace("rootPath", text(*p.root_path));
    o.emplace("rootUri", optional_value(p.root_uri));
    if (p.trace) o.emplace("trace", to_json(*p.trace));
    if (!p.workspace_folders.empty()) {
        json::array folders;
        folders.reserve(p.workspace_folders.size());
        for (const auto& f : p.workspace_folders) folders.push_back(to_json(f));
        o.emplace("workspaceFolders", std::move(folders));
    }
    return o;
}

json::value to_json(const ServerInfo& s) {
    json::object o;
    o.reserve(2);
    o.emplace("name", text(s.name));
    o.emplace("version", optional_value(s.version));
    return o;
}

json::value to_json(const InitializeResult& r) {
    json::object o;
    o.reserve(3);
    o.emplace("capabilities", r.capabilities);
    if (r.server_info) o.emplace("serverInfo", to_json(*r.server_info));
    o.emplace("serverAlreayExist", optional_value(r.server_alreay_exist));
    return o;
}

json::value to_json(const DidOpenTextDocumentParams& p) {
    const auto& d = p.text_document;
    json::object item;
    item.reserve(4);
    item.emplace("uri", text(d.uri));
    item.emplace("languageId", text(d.language_id));
    item.emplace("version", d.version);
    item.emplace("text", text(d.text));
    json::object o;
    o.emplace("textDocument", std::move(item));
    return o;
}

json::value to_json(const ExecuteCommandResult& r) {
    json::object o;
    o.reserve(3);
    o.emplace("stdout", optional_value(r.stdout_text));
    o.emplace("stderr", optional_value(r.stderr_text));
    o.emplace("error", optional_value(r.error));
    return o;
}

json::value to_json(const DeviceInfo& d) {
    json::object o;
    o.reserve(5);
    o.emplace("cpuModel", text(d.cpu_model));
    o.emplace("osName", text(d.os_name));
    o.emplace("osVersion", text(d.os_version));
    o.emplace("cpuArch", text(d.cpu_arch));
    o.emplace("nodeVersion", text(d.node_version));
    return o;
}

void debug_fmt(std::string& out, TraceValue t) {
    switch (t) {
        case TraceValue::Off: out += "Off"; break;
        case TraceValue::Messages: out += "Messages"; break;
        case TraceValue::Verbose: out += "Verbose"; break;
    }
}

void debug_fmt(std::string& out, const WorkspaceFolder& f) {
    DebugStruct(out, "WorkspaceFolder").field("uri", f.uri).field("name", f.name).finish();
}

void debug_fmt(std::string& out, const ClientInfo& c) {
    DebugStruct s(out, "ClientInfo");
    s.field("version", c.version)
        .field("channel", c.channel)
        .field("domain", c.domain)
        .field("env_id", c.env_id)
        .field("is_prod", c.is_prod)
        .field("ide_version", c.ide_version)
        .field("extension_version", c.extension_version)
        .field("is_s_s_h_remote", c.is_s_s_h_remote)
        .field("x_app_id", c.x_app_id)
        .field("session_i_d", c.session_i_d)
        .field("is_i_d_e_external", c.is_i_d_e_external);
    // Header values may hold credentials; their debug form never shows them.
    optional_json_field(s, "header", c.header, true);
    s.field("disable_remote_log", c.disable_remote_log).field("region", c.region);
    optional_json_field(s, "duv_config", c.duv_config, false);
    s.field("version_code", c.version_code);
    s.finish();
}

void debug_fmt(std::string& out, const InitializeParams& p) {
    DebugStruct s(out, "InitializeParams");
    s.field("process_id", p.process_id)
        .field("user_id", p.user_id)
        .field("client_info", p.client_info)
        .field("locale", p.locale)
        .field("root_path", p.root_path)
        .field("root_uri", p.root_uri)
        .field("trace", p.trace)
        .field("workspace_folders", p.workspace_folders);
    s.finish();
}

void debug_fmt(std::string& out, const ServerInfo& i) {
    DebugStruct(out, "ServerInfo").field("name", i.name).field("version", i.version).finish();
}

void debug_fmt(std::string& out, const InitializeResult& r) {
    DebugStruct s(out, "InitializeResult");
    std::string capabilities;
    debug_fmt(capabilities, r.capabilities);
    s.raw_field("capabilities", capabilities);
    s.field("server_info", r.server_info).field("server_alreay_exist", r.server_alreay_exist);
    s.finish();
}

}  // namespace tl::lsp
