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

}  // namespace tl
