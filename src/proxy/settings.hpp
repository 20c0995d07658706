#pragma once
// Settings the proxy reads from its environment and hands to the message rewriting, which itself
// reads none.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/fs.hpp"

namespace tl::proxy {

// Looks an environment variable up: its raw bytes, or nullopt when it is unset.
using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;

// The value of "ZELKO_" + name, or `default_value` when it is unset or not UTF-8.
std::string env_with_prefix(std::string_view name, std::string_view default_value);
std::string env_with_prefix(const EnvGetter& getenv, std::string_view name, std::string_view default_value);

// The single-user flag from the text of ZELKO_FS_SINGLE_USER: "true" (any case) is true, "false"
// or empty false, otherwise a signed 32-bit decimal greater than 0; anything else is false.
bool parse_single_user(std::string_view value);

// Builds the file-system mapping from the environment and, when ZELKO_FS_DATA_DIR is unset, the
// working directory. Ends the calling task through tl::panic when the working directory is needed
// and cannot be read.
lsp::FsConfig init_fs_config(const EnvGetter& getenv);
lsp::FsConfig init_fs_config();

// The process-wide mapping, built from the environment on the first call and fixed afterwards.
const lsp::FsConfig& fs_config();

// Whether the proxy runs for the desktop product: ZELKO_PRODUCT_TYPE is exactly "desktop". Read at
// every call.
bool is_desktop();

}  // namespace tl::proxy
