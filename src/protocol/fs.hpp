#pragma once
// The file-system mapping: how a client's document URI is presented to the AI completion server.
//
// Single-user mode (the default) keeps paths as they are and only turns a "vscode-remote" URI into
// a local "file" URI. Multi-user mode re-roots every URI under a directory of its own per client
// (data directory, client id, "file", then the document's normalised path), so that the documents
// of several clients that share one server cannot collide.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "protocol/uri.hpp"

namespace tl::lsp {

// Built by the proxy from its environment (ZELKO_FS_DATA_DIR, ZELKO_FS_CLIENT_ID,
// ZELKO_FS_SINGLE_USER) and passed in.
struct FsConfig {
    std::string data_dir;     // the working directory when not configured
    std::string client_id;    // "renderer" when not configured
    bool single_user = true;
};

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
