#include "proxy/child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"

namespace tl::proxy {

std::optional<std::string> find_program(const std::string& name, const std::string& path_value) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view rest = path_value;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate;
        candidate.reserve(dir.size() + name.size() + 2);
        candidate.append(dir.empty() ? std::string_view(".") : dir).append("/").append(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace tl::proxy
