#pragma once
// The file-system mapping: how a client's document URI is presented to the AI completion server.
//
// Single-user mode (the default) keeps paths as they are and only turns a "vscode-remote" URI into
// a local "file" URI. Multi-user mode re-roots every URI under a directory of its own per client
// (data directory, client id, "file", then the document's normalised path), so that the documents
// of several clients that share one server cannot collide.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "protocol/uri.hpp"

namespace tl::lsp {

struct FsConfig {
    std::string data_dir;   // ZELKO_FS_DATA_DIR, else the working directory when first built
    std::string client_id;  // ZELKO_FS_CLIENT_ID, else "renderer"
    bool single_user = true;  // ZELKO_FS_SINGLE_USER, else true
};

// Looks an environment variable up: its raw bytes, or nullopt when it is unset.
using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;

// The value of "ZELKO_" + name, or `default_value` when it is unset or not UTF-8.
std::string env_with_prefix(std::string_view name, std::string_view default_value);
std::string env_with_prefix(const EnvGetter& getenv, std::string_view name, std::string_view default_value);

// The single-user flag from the text of ZELKO_FS_SINGLE_USER: "true" (any case) is true, "false"
// or empty false, otherwise a signed 32-bit decimal greater than 0; anything else is false.
bool parse_single_user(std::string_view value);

// Builds the mapping from the environment and, when ZELKO_FS_DATA_DIR is unset, the working
// directory. Ends the calling task through tl::panic when the working directory is needed and
// cannot be read.
FsConfig init_fs_config(const EnvGetter& getenv);
FsConfig init_fs_config();

// The process-wide mapping, built from the environment on the first call and fixed afterwards.
const FsConfig& fs_config();

// A copy of `config` whose client id is `client_id` when one is given.
FsConfig with_client_id(const FsConfig& config, const std::optional<std::string>& client_id);

// The URI the server is to see for `input`: a JSON string holding a URI text, or a JSON object
// with the members "scheme", "authority" and "path" (and optionally "query" and "fragment").
// Fails with "Invalid URI" for any other input, or with the error of parse_uri.
Result<Uri> to_local_file_uri(const FsConfig& config, const boost::json::value& input);

// The mapping step alone, on a URI already parsed, with `client_id` in place of the
// configuration's (what to_local_file_uri does after reading its input).
void map_local_file_uri(const FsConfig& config, std::string_view client_id, Uri& uri);

}  // namespace tl::lsp
