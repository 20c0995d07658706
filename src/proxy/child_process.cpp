#include "proxy/child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace tl::proxy {

std::optional<std::string> find_program(const std::string& name, const std::string& path_value,
                                        const std::optional<std::string>& run_in) {
    if (name.find('/') != std::string::npos) return name;
    // Each entry is tried in turn, as the system's own lookup does. An empty entry (so also an
    // empty PATH) is the current directory, as for the shells. A relative entry is taken from the
    // directory the program will run in, as the system's lookup there would, and what is found
    // there is named absolutely, since the program starts after the change of directory.
    std::string_view rest = path_value;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        std::string dir(entry.empty() ? std::string_view(".") : entry);
        const bool from_run_dir = run_in && dir.front() != '/';
        if (from_run_dir) dir = *run_in + "/" + dir;
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            if (!from_run_dir || candidate.front() == '/') return candidate;
            std::error_code ec;
            auto absolute = std::filesystem::absolute(candidate, ec);
            return ec ? candidate : absolute.string();
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace tl::proxy
