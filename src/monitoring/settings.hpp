#pragma once
// What the monitoring module takes from the environment. Start-up reads it once and installs it
// before anything can report; every record is then built from the installed value. A process
// that never installs one (a panic before start-up, a unit test) reports as with an empty
// environment.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitoring/pennoth.hpp"

namespace tl::monitoring {

struct MonitoringSettings {
    // The identity and endpoints every record is sent with.
    ReportEnvironment report;
    // The session of message-log records (ZELKO_CODEMAIN_SESSION; empty when unset).
    std::string codemain_session;
    // An extra certificate bundle to trust for the collector (ZELKO_MONITOR_CA_FILE; empty: none).
    std::string ca_file;
};

// Looks an environment variable up: its raw bytes, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the settings; variables that are unset or not UTF-8 give the defaults, and an empty
// endpoint host gives the build setting.
[[nodiscard]] MonitoringSettings read_monitoring_settings(const EnvLookup& getenv);

// Installs the settings of the records built from now on. The certificate bundle is taken when
// the delivery thread starts, with the first record.
void configure_monitoring(MonitoringSettings settings);

// The installed settings, or default ones when none have been installed.
[[nodiscard]] std::shared_ptr<const MonitoringSettings> monitoring_settings();

}  // namespace tl::monitoring
