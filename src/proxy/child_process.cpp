#include "proxy/child_process.hpp"

#include <string_view>
#include <vector>

#include <boost/process/v2/environment.hpp>

namespace tl::proxy {

std::optional<std::string> find_program(const std::string& name, const std::string& path_value) {
    namespace environment = boost::process::v2::environment;
    if (name.find('/') != std::string::npos) return name;
    // An empty entry (so also an empty PATH) is the current directory, as for the shells; the
    // library's lookup would skip it, so it is spelled out as ".".
    std::string dirs;
    dirs.reserve(path_value.size() + 2);
    std::string_view rest = path_value;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        dirs.append(dir.empty() ? std::string_view(".") : dir);
        if (colon == std::string_view::npos) break;
        dirs += ':';
        rest.remove_prefix(colon + 1);
    }
    const std::vector<environment::key_value_pair> env{{"PATH", dirs}};
    auto found = environment::find_executable(name, env);
    if (found.empty()) return std::nullopt;
    return found.string();
}

}  // namespace tl::proxy
