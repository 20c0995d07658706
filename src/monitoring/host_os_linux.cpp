#include <fstream>
#include <sstream>

#include "monitoring/host_os.hpp"

namespace tl::monitoring {

OsRelease read_os_release() {
    std::ifstream in("/etc/os-release");
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse_os_release(text.str());
}

}  // namespace tl::monitoring
