#pragma once
// The LSP parameter and result records the proxy reads or writes itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace tl::lsp {

enum class TraceValue { Off, Messages, Verbose };

struct WorkspaceFolder {
    std::string uri;
    std::string name;
};

struct ClientInfo {  // wire keys in this order
    std::optional<std::string> version, channel, domain, env_id;  // version channel domain envId
    std::optional<bool> is_prod;                                   // isProd
    std::optional<std::string> ide_version, extension_version;     // ideVersion extensionVersion
    std::optional<bool> is_ssh_remote;                             // isSSHRemote
    std::string x_app_id;                                          // xAppId (required)
    std::string session_id;                                        // sessionID (required)
    std::optional<bool> is_ide_external;                           // isIDEExternal
    std::optional<boost::json::value> header;                      // header (null = absent)
    std::optional<bool> disable_remote_log;                        // disableRemoteLog
    std::optional<std::string> region;                             // region
    std::optional<boost::json::value> duv_config;                  // duvConfig (null = absent)
    std::optional<std::int32_t> version_code;                      // versionCode
};

struct InitializeParams {
    std::optional<std::uint32_t> process_id;
    std::optional<std::string> user_id;
    ClientInfo client_info;
    std::optional<std::string> locale, root_path, root_uri;
    std::optional<TraceValue> trace;
    std::vector<WorkspaceFolder> workspace_folders;
};

struct ServerInfo {
    std::string name;
    std::optional<std::string> version;
};

struct InitializeResult {
    boost::json::value capabilities;
    std::optional<ServerInfo> server_info;
    std::optional<bool> server_alreay_exist;
};

struct TextDocumentItem {
    std::string uri, language_id;
    std::uint64_t version = 0;
    std::string text;
};
struct DidOpenTextDocumentParams {
    TextDocumentItem text_document;
};
struct TextDocumentIdentifier {
    std::string uri;
};
struct DidCloseTextDocumentParams {
    TextDocumentIdentifier text_document;
};
struct WorkspaceFoldersChangeEvent {
    std::vector<WorkspaceFolder> added, removed;
};
struct DidChangeWorkspaceFoldersParams {
    WorkspaceFoldersChangeEvent event;
};
struct ExecuteCommandParams {
    std::string command;
    std::optional<std::vector<std::string>> arguments;
    std::optional<std::string> cwd;
};
struct ExecuteCommandResult {
    std::optional<std::string> stdout_text, stderr_text;
    std::optional<std::int32_t> error;
};
struct DeviceInfo {
    std::string cpu_model, os_name, os_version, cpu_arch, node_version;
};

// Reading (object or array form); errors "missing field `x`", "duplicate field `x`", type errors.
Result<InitializeParams> read_initialize_params(const boost::json::value&);
Result<InitializeResult> read_initialize_result(const boost::json::value&);
Result<DidOpenTextDocumentParams> read_did_open_params(const boost::json::value&);
Result<DidCloseTextDocumentParams> read_did_close_params(const boost::json::value&);
Result<DidChangeWorkspaceFoldersParams> read_did_change_workspace_folders_params(
    const boost::json::value&);
Result<ExecuteCommandParams> read_execute_command_params(const boost::json::value&);
Result<WorkspaceFolder> read_workspace_folder(const boost::json::value&);

// Writing
boost::json::value to_json(const InitializeParams&);
boost::json::value to_json(const ClientInfo&);
boost::json::value to_json(const WorkspaceFolder&);
boost::json::value to_json(TraceValue);
boost::json::value to_json(const InitializeResult&);
boost::json::value to_json(const ServerInfo&);
boost::json::value to_json(const DidOpenTextDocumentParams&);
boost::json::value to_json(const ExecuteCommandResult&);
boost::json::value to_json(const DeviceInfo&);

// Debug forms (InitializeParams { process_id: .., client_info: ClientInfo { .. }, .. })
void debug_fmt(std::string& out, const InitializeParams&);
void debug_fmt(std::string& out, const ClientInfo&);
void debug_fmt(std::string& out, const WorkspaceFolder&);
void debug_fmt(std::string& out, TraceValue);
void debug_fmt(std::string& out, const InitializeResult&);
void debug_fmt(std::string& out, const ServerInfo&);

}  // namespace tl::lsp
