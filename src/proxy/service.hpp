#pragma once
// The service value: what the proxy reads from its environment, read once at start-up, and the
// service-wide state (configuration, instances, the manager client, the main executor). Start-up
// builds one and hands it to every task that needs it; a test builds its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/app_config.hpp"
#include "config/current_config.hpp"
#include "manager/manager_client.hpp"
#include "protocol/fs.hpp"
#include "proxy/instance.hpp"

namespace tl::proxy {

// Looks an environment variable up: its raw bytes, or nullopt when it is unset.
using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
std::optional<std::string> process_env(const std::string& name);

// Settings from the environment. The defaults are those of an empty environment.
struct Settings {
    // ZELKO_FS_DATA_DIR (or the working directory), ZELKO_FS_SINGLE_USER, ZELKO_FS_CLIENT_ID.
    lsp::FsConfig fs;
    // ZELKO_PRODUCT_TYPE is exactly "desktop".
    bool desktop = false;
    // The address the listener binds (HOST0).
    std::string host = "127.0.0.1";
    // The manager's pid list for the watchdog (ZELKO_MANAGER_PID) and its check interval
    // (ZELKO_MANAGER_MONITOR_SLEEP_SECONDS).
    std::optional<std::string> manager_pid;
    std::uint64_t manager_monitor_interval_secs = 15;
    // The dynamic-configuration poll's period (ZELKO_DYNAMIC_CONFIG_INTERVAL_SECS).
    std::chrono::seconds dynamic_config_interval{270};
    // Bounds on a client's WebSocket upgrade and first message (ZELKO_CLIENT_HANDSHAKE_TIMEOUT_SECS)
    // and on a write to it that makes no progress (ZELKO_CLIENT_WRITE_TIMEOUT_SECS).
    std::chrono::seconds client_handshake_timeout{30};
    std::chrono::seconds client_write_timeout{30};
    // Bounds on a server's handshake and on queueing for it (see ServerBounds).
    ServerBounds server;
    // What a server is started with: SKELMOOR_CONTROL_PLANE (empty when unset),
    // ZELKO_ELECTRON_PATH, and the proxy's PATH (empty when unset).
    std::string control_plane;
    std::optional<std::string> electron_path;
    std::string path;
    // Where "process/exec" finds its programs: the proxy's PATH as it stands, or the system's
    // default search path when PATH is unset, as for any program started by name.
    std::string exec_search_path;
    // The manager link (HOST0, ZELKO_RPC_SERVER_PORT, ZELKO_RPC_TIMEOUT_SECS).
    manager::ManagerClientSettings manager;
};

// The value of "ZELKO_" + name, or `default_value` when it is unset or not UTF-8.
std::string env_with_prefix(const EnvGetter& getenv, std::string_view name, std::string_view default_value);

// The single-user flag from the text of ZELKO_FS_SINGLE_USER: "true" (any case) is true, "false"
// or empty false, otherwise a signed 32-bit decimal greater than 0; anything else is false.
bool parse_single_user(std::string_view value);

// Builds the file-system mapping from the environment and, when ZELKO_FS_DATA_DIR is unset, the
// working directory (an empty path when it cannot be read).
lsp::FsConfig init_fs_config(const EnvGetter& getenv);

// Reads every setting from the environment (see init_fs_config for its one failure).
Settings read_settings(const EnvGetter& getenv);

// The application configuration as AI_NATIVE_ENV names it, read when it is first needed.
config::AppConfigHolder::Loader app_config_loader(EnvGetter getenv);

struct Service {
    Service(Settings settings, boost::asio::any_io_executor executor, config::AppConfigHolder::Loader load_app_config)
        : settings(std::move(settings)),
          executor(std::move(executor)),
          app_config(std::move(load_app_config)),
          manager_client(this->settings.manager) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const Settings settings;
    // The main context's executor, for work that belongs to no connection (the store of the
    // current configuration).
    const boost::asio::any_io_executor executor;
    config::AppConfigHolder app_config;  // APP_CONFIG
    const std::shared_ptr<config::CurrentAiConfig> current_ai_config =
        std::make_shared<config::CurrentAiConfig>();  // CURRENT_AI_CONFIG
    manager::ManagerClientHolder manager_client;  // MANAGER_CLIENT
    const InstanceMap instances = std::make_shared<InstanceRegistry>();
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace tl::proxy
