#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "proxy/local_requests.hpp"

namespace tl::proxy {
namespace {

std::string unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

DeviceFacts read_device_facts() {
    DeviceFacts facts;
    struct utsname u {};
    facts.os_name = ::uname(&u) == 0 ? u.sysname : "Linux";

    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.starts_with("VERSION_ID=")) {
            facts.os_version = unquote(line.substr(11));
            break;
        }
    }

    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto value = line.substr(colon + 1);
                auto first = value.find_first_not_of(" \t");
                facts.cpu_model = first == std::string::npos ? std::string() : value.substr(first);
            }
            break;
        }
    }
    return facts;
}

}  // namespace tl::proxy
