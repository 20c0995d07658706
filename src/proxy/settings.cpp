#include "proxy/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "core/task.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace tl::proxy {
namespace {

std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string prefixed(std::string_view name) {
    std::string full = "ZELKO";
    full += '_';
    full += name;
    return full;
}

}  // namespace

std::string env_with_prefix(const EnvGetter& getenv, std::string_view name, std::string_view default_value) {
    auto v = getenv(prefixed(name));
    if (!v || !is_valid_utf8(*v)) return std::string(default_value);
    return std::move(*v);
}

std::string env_with_prefix(std::string_view name, std::string_view default_value) {
    return env_with_prefix(process_env, name, default_value);
}

bool parse_single_user(std::string_view value) {
    // Only ASCII letters can lower-case into "true" or "false", so ASCII lower-casing decides
    // these two words exactly as full Unicode lower-casing would.
    std::string lower = ascii_lower(value);
    if (lower == "true") return true;
    if (lower == "false" || lower.empty()) return false;
    // A signed 32-bit decimal: an optional sign, then digits only.
    auto n = parse_decimal<std::int32_t>(value);
    return n && *n > 0;
}

lsp::FsConfig init_fs_config(const EnvGetter& getenv) {
    lsp::FsConfig config;
    config.single_user = parse_single_user(env_with_prefix(getenv, "FS_SINGLE_USER", "true"));
    auto data_dir = getenv(prefixed("FS_DATA_DIR"));
    if (data_dir && is_valid_utf8(*data_dir)) {
        config.data_dir = std::move(*data_dir);
    } else {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) panic("failed to read the current working directory: " + ec.message());
        config.data_dir = cwd.string();
    }
    config.client_id = env_with_prefix(getenv, "FS_CLIENT_ID", "renderer");
    return config;
}

lsp::FsConfig init_fs_config() { return init_fs_config(process_env); }

const lsp::FsConfig& fs_config() {
    // Built by the first caller (others wait); never freed, since detached tasks may still map
    // URIs while the process exits.
    static const lsp::FsConfig* const config = new lsp::FsConfig(init_fs_config());
    return *config;
}

bool is_desktop() {
    const char* v = std::getenv("ZELKO_PRODUCT_TYPE");
    return v && std::string_view(v) == "desktop";
}

}  // namespace tl::proxy
