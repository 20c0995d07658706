#include "proxy/service.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "core/env.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "manager/watchdog.hpp"

namespace tl::proxy {

std::optional<std::string> process_env(const std::string& name) {
    // Read by start-up, and by the first region lookup for AI_NATIVE_ENV; nothing in the process
    // changes its environment, so these reads need no lock.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {

std::string prefixed(std::string_view name) {
    std::string full = "ZELKO";
    full += '_';
    full += name;
    return full;
}

// A variable's value when it is set and valid UTF-8 text.
std::optional<std::string> text_of(const EnvGetter& getenv, const std::string& name) {
    auto v = getenv(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// A positive whole number of seconds below one day, or `fallback` when the variable is unset or
// not such a number.
std::chrono::seconds seconds_of(const EnvGetter& getenv, const std::string& name, std::uint32_t fallback) {
    auto v = getenv(name);
    if (!v || v->empty()) return std::chrono::seconds(fallback);
    auto n = parse_decimal<std::uint32_t>(*v);
    return std::chrono::seconds(n && *n > 0 && *n < 86400 ? *n : fallback);
}

}  // namespace

std::string env_with_prefix(const EnvGetter& getenv, std::string_view name, std::string_view default_value) {
    auto v = getenv(prefixed(name));
    if (!v || !is_valid_utf8(*v)) return std::string(default_value);
    return std::move(*v);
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
        // A proxy started in a directory that is gone still serves: its mapped paths then start
        // at the root, which is what an unreadable working directory means everywhere else here.
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        config.data_dir = ec ? std::string() : cwd.string();
    }
    config.client_id = env_with_prefix(getenv, "FS_CLIENT_ID", "renderer");
    return config;
}

Settings read_settings(const EnvGetter& getenv) {
    Settings s;
    s.fs = init_fs_config(getenv);
    auto product = getenv("ZELKO_PRODUCT_TYPE");
    s.desktop = product && *product == "desktop";
    s.host = text_of(getenv, "HOST0").value_or("127.0.0.1");
    s.manager_pid = text_of(getenv, "ZELKO_MANAGER_PID");
    auto interval = text_of(getenv, "ZELKO_MANAGER_MONITOR_SLEEP_SECONDS");
    s.manager_monitor_interval_secs =
        manager::monitor_interval_secs(interval ? std::optional<std::string_view>(*interval) : std::nullopt);
    s.dynamic_config_interval = seconds_of(getenv, "ZELKO_DYNAMIC_CONFIG_INTERVAL_SECS", 270);
    s.client_handshake_timeout = seconds_of(getenv, "ZELKO_CLIENT_HANDSHAKE_TIMEOUT_SECS", 30);
    s.client_write_timeout = seconds_of(getenv, "ZELKO_CLIENT_WRITE_TIMEOUT_SECS", 30);
    s.server.handshake = seconds_of(getenv, "ZELKO_HANDSHAKE_TIMEOUT_SECS", 30);
    s.server.send = seconds_of(getenv, "ZELKO_SERVER_SEND_TIMEOUT_SECS", 30);
    s.control_plane = text_of(getenv, "SKELMOOR_CONTROL_PLANE").value_or("");
    s.electron_path = text_of(getenv, "ZELKO_ELECTRON_PATH");
    s.path = text_of(getenv, "PATH").value_or("");
    s.exec_search_path = getenv("PATH").value_or(default_search_path());
    s.manager.host = s.host;
    s.manager.port = text_of(getenv, "ZELKO_RPC_SERVER_PORT").value_or("8999");
    s.manager.timeout = seconds_of(getenv, "ZELKO_RPC_TIMEOUT_SECS", 30);
    return s;
}

config::AppConfigHolder::Loader app_config_loader(EnvGetter getenv) {
    return [getenv = std::move(getenv)](const log::Span* span) {
        return config::load_app_config_from(getenv("AI_NATIVE_ENV"), span);
    };
}

}  // namespace tl::proxy
