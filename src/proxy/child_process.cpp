#include "proxy/child_process.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/process/v2/environment.hpp>

namespace tl::proxy {

std::optional<std::string> find_program(const std::string& name, const std::string& path_value,
                                        const std::optional<std::string>& run_in) {
    namespace environment = boost::process::v2::environment;
    if (name.find('/') != std::string::npos) return name;
    // An empty entry (so also an empty PATH) is the current directory, as for the shells; the
    // library's lookup would skip it, so it is spelled out as ".". A relative entry is taken from
    // the directory the program will run in, as the system's own lookup there would, and what is
    // found there is named absolutely, since the program starts after the change of directory.
    std::string dirs;
    dirs.reserve(path_value.size() + 2);
    std::string_view rest = path_value;
    bool relative = false;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (dir.empty()) dir = ".";
        if (run_in && dir.front() != '/') {
            relative = true;
            dirs += *run_in;
            dirs += '/';
        }
        dirs.append(dir);
        if (colon == std::string_view::npos) break;
        dirs += ':';
        rest.remove_prefix(colon + 1);
    }
    const std::vector<environment::key_value_pair> env{{"PATH", dirs}};
    auto found = environment::find_executable(name, env);
    if (found.empty()) return std::nullopt;
    if (relative && found.is_relative()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(found.string(), ec);
        if (!ec) return absolute.string();
    }
    return found.string();
}

}  // namespace tl::proxy
