#include "protocol/records.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace tl::lsp {

namespace json = boost::json;

// ---- the field lists -----------------------------------------------------------------------
//
// One list per record, in wire order: (wire key, name in the debug form, member, codec, flags).
// Reading takes the object or the array form; writing gives the object form.

namespace {

using record::any_json;
using record::boolean;
using record::defaulted;
using record::integer;
using record::list_of;
using record::nested;
using record::omit_when_absent;
using record::text;

// The trace setting, by its wire names.
struct Trace {
    static Result<TraceValue> read(const json::value& v, const record::Context&) {
        if (!v.is_string()) return fail(record::invalid_type(v, "a string"));
        std::string_view s = v.get_string();
        if (s == "off") return TraceValue::Off;
        if (s == "messages") return TraceValue::Messages;
        if (s == "verbose") return TraceValue::Verbose;
        return fail(fmt::format("unknown variant `{}`, expected one of `off`, `messages`, `verbose`", s));
    }
    static json::value write(TraceValue t) { return to_json(t); }
};
constexpr Trace trace{};

// Header values may hold credentials; their debug form never shows them.
struct Header : record::AnyJson {
    static void debug(std::string& out, const json::value& v) { debug_fmt_header(out, v); }
};
constexpr Header header{};

}  // namespace

constexpr std::string_view record_name(const WorkspaceFolder&) { return "WorkspaceFolder"; }
template <class R, class V>
    requires record::of<R, WorkspaceFolder>
void map_fields(R& f, V& v) {
    v("uri", "uri", f.uri, text);
    v("name", "name", f.name, text);
}

constexpr std::string_view record_name(const ClientInfo&) { return "ClientInfo"; }
template <class R, class V>
    requires record::of<R, ClientInfo>
void map_fields(R& c, V& v) {
    v("version", "version", c.version, text);
    v("channel", "channel", c.channel, text);
    v("domain", "domain", c.domain, text);
    v("envId", "env_id", c.env_id, text);
    v("isProd", "is_prod", c.is_prod, boolean);
    v("ideVersion", "ide_version", c.ide_version, text);
    v("extensionVersion", "extension_version", c.extension_version, text);
    // The debug names of these three are the ones the log lines have always shown.
    v("isSSHRemote", "is_s_s_h_remote", c.is_ssh_remote, boolean);
    v("xAppId", "x_app_id", c.x_app_id, text);
    v("sessionID", "session_i_d", c.session_id, text);
    v("isIDEExternal", "is_i_d_e_external", c.is_ide_external, boolean);
    v("header", "header", c.header, header);
    v("disableRemoteLog", "disable_remote_log", c.disable_remote_log, boolean);
    v("region", "region", c.region, text);
    v("duvConfig", "duv_config", c.duv_config, any_json);
    v("versionCode", "version_code", c.version_code, integer<std::int32_t>);
}

constexpr std::string_view record_name(const InitializeParams&) { return "InitializeParams"; }
template <class R, class V>
    requires record::of<R, InitializeParams>
void map_fields(R& p, V& v) {
    v("processId", "process_id", p.process_id, integer<std::uint32_t>);
    v("userId", "user_id", p.user_id, text, omit_when_absent);
    v("clientInfo", "client_info", p.client_info, nested<ClientInfo>);
    v("locale", "locale", p.locale, text, omit_when_absent);
    v("rootPath", "root_path", p.root_path, text, omit_when_absent);
    v("rootUri", "root_uri", p.root_uri, text);
    v("trace", "trace", p.trace, trace, omit_when_absent);
    v("workspaceFolders", "workspace_folders", p.workspace_folders, list_of<record::Nested<WorkspaceFolder>>,
      defaulted);
}

constexpr std::string_view record_name(const ServerInfo&) { return "ServerInfo"; }
template <class R, class V>
    requires record::of<R, ServerInfo>
void map_fields(R& s, V& v) {
    v("name", "name", s.name, text);
    v("version", "version", s.version, text);
}

constexpr std::string_view record_name(const InitializeResult&) { return "InitializeResult"; }
template <class R, class V>
    requires record::of<R, InitializeResult>
void map_fields(R& r, V& v) {
    v("capabilities", "capabilities", r.capabilities, any_json);
    v("serverInfo", "server_info", r.server_info, nested<ServerInfo>, omit_when_absent);
    v("serverAlreayExist", "server_alreay_exist", r.server_alreay_exist, boolean);
}

constexpr std::string_view record_name(const TextDocumentItem&) { return "TextDocumentItem"; }
template <class R, class V>
    requires record::of<R, TextDocumentItem>
void map_fields(R& d, V& v) {
    v("uri", "uri", d.uri, text);
    v("languageId", "language_id", d.language_id, text);
    v("version", "version", d.version, integer<std::uint64_t>);
    v("text", "text", d.text, text);
}

constexpr std::string_view record_name(const DidOpenTextDocumentParams&) { return "DidOpenTextDocumentParams"; }
template <class R, class V>
    requires record::of<R, DidOpenTextDocumentParams>
void map_fields(R& p, V& v) {
    v("textDocument", "text_document", p.text_document, nested<TextDocumentItem>);
}

constexpr std::string_view record_name(const TextDocumentIdentifier&) { return "TextDocumentIdentifier"; }
template <class R, class V>
    requires record::of<R, TextDocumentIdentifier>
void map_fields(R& d, V& v) {
    v("uri", "uri", d.uri, text);
}

constexpr std::string_view record_name(const DidCloseTextDocumentParams&) { return "DidCloseTextDocumentParams"; }
template <class R, class V>
    requires record::of<R, DidCloseTextDocumentParams>
void map_fields(R& p, V& v) {
    v("textDocument", "text_document", p.text_document, nested<TextDocumentIdentifier>);
}

constexpr std::string_view record_name(const WorkspaceFoldersChangeEvent&) { return "WorkspaceFoldersChangeEvent"; }
template <class R, class V>
    requires record::of<R, WorkspaceFoldersChangeEvent>
void map_fields(R& e, V& v) {
    v("added", "added", e.added, list_of<record::Nested<WorkspaceFolder>>);
    v("removed", "removed", e.removed, list_of<record::Nested<WorkspaceFolder>>);
}

constexpr std::string_view record_name(const DidChangeWorkspaceFoldersParams&) {
    return "DidChangeWorkspaceFoldersParams";
}
template <class R, class V>
    requires record::of<R, DidChangeWorkspaceFoldersParams>
void map_fields(R& p, V& v) {
    v("event", "event", p.event, nested<WorkspaceFoldersChangeEvent>);
}

constexpr std::string_view record_name(const ExecuteCommandParams&) { return "ExecuteCommandParams"; }
template <class R, class V>
    requires record::of<R, ExecuteCommandParams>
void map_fields(R& p, V& v) {
    v("command", "command", p.command, text);
    v("arguments", "arguments", p.arguments, list_of<record::Text>);
    v("cwd", "cwd", p.cwd, text);
}

constexpr std::string_view record_name(const ExecuteCommandResult&) { return "ExecuteCommandResult"; }
template <class R, class V>
    requires record::of<R, ExecuteCommandResult>
void map_fields(R& r, V& v) {
    v("stdout", "stdout_text", r.stdout_text, text);
    v("stderr", "stderr_text", r.stderr_text, text);
    v("error", "error", r.error, integer<std::int32_t>);
}

constexpr std::string_view record_name(const DeviceInfo&) { return "DeviceInfo"; }
template <class R, class V>
    requires record::of<R, DeviceInfo>
void map_fields(R& d, V& v) {
    v("cpuModel", "cpu_model", d.cpu_model, text);
    v("osName", "os_name", d.os_name, text);
    v("osVersion", "os_version", d.os_version, text);
    v("cpuArch", "cpu_arch", d.cpu_arch, text);
    v("nodeVersion", "node_version", d.node_version, text);
}

// ---- reading -------------------------------------------------------------------------------

namespace {

template <class T>
Result<T> read(const json::value& v) {
    return record::read<T>(v, record::protocol_form);
}

}  // namespace

Result<WorkspaceFolder> read_workspace_folder(const json::value& v) { return read<WorkspaceFolder>(v); }
Result<InitializeParams> read_initialize_params(const json::value& v) { return read<InitializeParams>(v); }
Result<InitializeResult> read_initialize_result(const json::value& v) { return read<InitializeResult>(v); }
Result<DidOpenTextDocumentParams> read_did_open_params(const json::value& v) {
    return read<DidOpenTextDocumentParams>(v);
}
Result<DidCloseTextDocumentParams> read_did_close_params(const json::value& v) {
    return read<DidCloseTextDocumentParams>(v);
}
Result<DidChangeWorkspaceFoldersParams> read_did_change_workspace_folders_params(const json::value& v) {
    return read<DidChangeWorkspaceFoldersParams>(v);
}
Result<ExecuteCommandParams> read_execute_command_params(const json::value& v) {
    return read<ExecuteCommandParams>(v);
}

// ---- writing -------------------------------------------------------------------------------

json::value to_json(TraceValue t) {
    switch (t) {
        case TraceValue::Off: return "off";
        case TraceValue::Messages: return "messages";
        case TraceValue::Verbose: return "verbose";
    }
    return "off";
}

json::value to_json(const WorkspaceFolder& f) { return record::write(f); }
json::value to_json(const ClientInfo& c) { return record::write(c); }
json::value to_json(const InitializeParams& p) { return record::write(p); }
json::value to_json(const ServerInfo& s) { return record::write(s); }
json::value to_json(const InitializeResult& r) { return record::write(r); }
json::value to_json(const DidOpenTextDocumentParams& p) { return record::write(p); }
json::value to_json(const ExecuteCommandResult& r) { return record::write(r); }
json::value to_json(const DeviceInfo& d) { return record::write(d); }

// ---- debug forms ---------------------------------------------------------------------------

void debug_fmt(std::string& out, TraceValue t) {
    switch (t) {
        case TraceValue::Off: out += "Off"; break;
        case TraceValue::Messages: out += "Messages"; break;
        case TraceValue::Verbose: out += "Verbose"; break;
    }
}

void debug_fmt(std::string& out, const WorkspaceFolder& f) { record::debug(out, f); }
void debug_fmt(std::string& out, const ClientInfo& c) { record::debug(out, c); }
void debug_fmt(std::string& out, const InitializeParams& p) { record::debug(out, p); }
void debug_fmt(std::string& out, const ServerInfo& s) { record::debug(out, s); }
void debug_fmt(std::string& out, const InitializeResult& r) { record::debug(out, r); }

}  // namespace tl::lsp
