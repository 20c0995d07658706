#include <fstream>
#include <string>

#include "monitoring/host_os.hpp"
#include "proxy/local_requests.hpp"

namespace tl::proxy {

DeviceFacts read_device_facts() {
    DeviceFacts facts;
    facts.os_name = monitoring::read_kernel_name().system_name.value_or("Linux");
    facts.os_version = monitoring::read_os_release().version_id;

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
