#pragma once
// Small helpers shared by the places that start child processes.

#include <optional>
#include <string>

namespace tl::proxy {

// Looks a program name up through `path_value` (a PATH text) unless the name holds a slash.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name, const std::string& path_value);

// The value of an environment variable when it is set and valid UTF-8 text.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace tl::proxy
