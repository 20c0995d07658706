#pragma once
// Reading the environment variables of the monitoring records.

#include <optional>
#include <string>
#include <string_view>

namespace tl::monitoring {

// The value of `name` when it is set and valid UTF-8; nothing otherwise.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The value of `name`, or `fallback` when it is unset or not valid UTF-8.
[[nodiscard]] std::string env_text_or(const char* name, std::string_view fallback);

}  // namespace tl::monitoring
