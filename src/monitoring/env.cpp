#include "monitoring/env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace tl::monitoring {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
}

std::string env_text_or(const char* name, std::string_view fallback) {
    if (auto v = env_text(name)) return std::move(*v);
    return std::string(fallback);
}

}  // namespace tl::monitoring
