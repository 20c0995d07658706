#include "core/env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace tl {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string env_text_or(const char* name, std::string_view fallback) {
    if (auto v = env_text(name)) return std::move(*v);
    return std::string(fallback);
}

}  // namespace tl
