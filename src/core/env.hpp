#pragma once
// Reading the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tl {

// The value of a variable when it is set and valid UTF-8 text.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The value of a variable, or `fallback` when it is unset or not valid UTF-8.
[[nodiscard]] std::string env_text_or(const char* name, std::string_view fallback);

// A positive whole number of seconds (below one day) from a variable, or `fallback` when it is
// unset or not such a number.
[[nodiscard]] std::uint32_t env_seconds(const char* name, std::uint32_t fallback);

}  // namespace tl
