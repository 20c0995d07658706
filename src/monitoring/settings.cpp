#include "monitoring/settings.hpp"

#include <mutex>
#include <utility>

#include "build_settings.hpp"
#include "core/utf8.hpp"

namespace tl::monitoring {
namespace {

std::mutex g_mutex;
std::shared_ptr<const MonitoringSettings> g_settings;  // guarded by g_mutex; null: not installed

std::optional<std::string> text_of(const EnvLookup& getenv, const std::string& name) {
    auto v = getenv(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::string text_or(const EnvLookup& getenv, const std::string& name, std::string_view fallback) {
    auto v = text_of(getenv, name);
    return v ? std::move(*v) : std::string(fallback);
}

// An endpoint host, or the build setting when unset or empty.
std::string host_setting(const EnvLookup& getenv, const std::string& name, const char* built_in) {
    auto v = text_of(getenv, name);
    if (v && !v->empty()) return std::move(*v);
    return built_in;
}

}  // namespace

std::string built_in_domestic_host() { return build_settings::monitor_domestic_host; }
std::string built_in_overseas_host() { return build_settings::monitor_overseas_host; }

MonitoringSettings read_monitoring_settings(const EnvLookup& getenv) {
    MonitoringSettings s;
    ReportEnvironment& env = s.report;
    env.provider = text_of(getenv, "ZELKO_PROVIDER");
    env.machine_id = text_or(getenv, "ZELKO_MACHINE_ID", "unknown_machine_id");
    env.build_version = text_or(getenv, "ZELKO_BUILD_VERSION", "unknown_version");
    env.build_time = text_or(getenv, "ZELKO_BUILD_TIME", "unknown_time");
    env.quality = text_or(getenv, "ZELKO_QUALITY", "unknown_quality");
    env.run_in_remote = text_or(getenv, "ZELKO_RUN_IN_REMOTE", "false");
    env.app_version = text_or(getenv, "ZELKO_APP_VERSION", "unknown_version");
    env.domestic_host = host_setting(getenv, "ZELKO_MONITOR_DOMESTIC_HOST", build_settings::monitor_domestic_host);
    env.overseas_host = host_setting(getenv, "ZELKO_MONITOR_OVERSEAS_HOST", build_settings::monitor_overseas_host);
    s.codemain_session = text_or(getenv, "ZELKO_CODEMAIN_SESSION", "");
    s.ca_file = text_or(getenv, "ZELKO_MONITOR_CA_FILE", "");
    return s;
}

void configure_monitoring(MonitoringSettings settings) {
    auto installed = std::make_shared<const MonitoringSettings>(std::move(settings));
    std::lock_guard lock(g_mutex);
    g_settings = std::move(installed);
}

std::shared_ptr<const MonitoringSettings> monitoring_settings() {
    std::lock_guard lock(g_mutex);
    if (!g_settings) g_settings = std::make_shared<const MonitoringSettings>();
    return g_settings;
}

}  // namespace tl::monitoring
