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

// The search path the system uses for a program started by name when PATH is unset.
[[nodiscard]] std::string default_search_path();

// PATH as a program started by name now would be looked up through: its value, or the system's
// default when it is unset.
[[nodiscard]] std::string search_path();

}  // namespace tl
