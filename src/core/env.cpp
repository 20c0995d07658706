#include "core/env.hpp"

#include <unistd.h>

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

std::string default_search_path() {
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string value(n, '\0');
    ::confstr(_CS_PATH, value.data(), n);
    value.resize(n - 1);
    return value;
}

std::string search_path() {
    const char* v = std::getenv("PATH");
    return v ? std::string(v) : default_search_path();
}

}  // namespace tl
