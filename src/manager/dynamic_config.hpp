#pragma once
// What the dynamic-configuration poll reads from the manager: the output of the command
// "zelko.common.getDynamicConfig", a JSON text of three nested one-field records whose only leaf
// is the flag that chooses between the two service hosts of the current configuration.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/app_config.hpp"
#include "manager/manager_service.hpp"

namespace tl::manager {

inline constexpr std::string_view kGetDynamicConfigCommand = "zelko.common.getDynamicConfig";

struct DynamicConfigFeatureGatesData {
    bool enable_remote_dcdn_domain = false;  // enableRemoteDCDNDomain
};
struct DynamicConfigZelkoAppData {
    DynamicConfigFeatureGatesData feature_gates;  // featureGates
};
struct DynamicConfigData {
    DynamicConfigZelkoAppData zelko_app;  // zElkoApp
};

// A failure to read a JSON text: the reader's message and where in the text reading stopped
// (absent only for the rare good JSON that the one-pass reading leaves to the whole tree).
struct JsonTextError {
    std::string message;
    std::optional<std::size_t> line, column;
};
// Error("message", line: 1, column: 5)
void debug_fmt(std::string& out, const JsonTextError& e);

// The whole text must be one record value (object or array form) with only whitespace around it.
[[nodiscard]] std::expected<DynamicConfigData, JsonTextError> read_dynamic_config(std::string_view text);

namespace detail {
// The same from the whole parsed tree: what the one-pass reading falls back on. It accepts and
// refuses the same texts, with the same flag (the fuzz harness holds the two to that).
[[nodiscard]] std::expected<DynamicConfigData, JsonTextError> read_dynamic_config_by_tree(std::string_view text);
}  // namespace detail

// The error of one poll cycle.
struct MissingPayloadOrResults {};
struct SerializationError {
    JsonTextError error;
};
using DynamicConfigError = std::variant<MissingPayloadOrResults, SerializationError>;
// "MissingPayloadOrResults" / "SerializationError(Error(...))"
void debug_fmt(std::string& out, const DynamicConfigError& e);

// The flag of the manager's reply to "zelko.common.getDynamicConfig".
[[nodiscard]] std::expected<bool, DynamicConfigError> dcdn_flag_of(const ExecuteCommandResponse& response);

// The host the servers are told to use: the DCDN host when the flag is set, the normal one
// otherwise.
[[nodiscard]] std::string chosen_domain(const config::CommonConfig& config, bool enable_remote_dcdn_domain);

}  // namespace tl::manager
