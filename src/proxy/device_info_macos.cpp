#include <sys/sysctl.h>
#include <sys/types.h>

#include <string>

#include "proxy/local_requests.hpp"

namespace tl::proxy {
namespace {

std::string sysctl_text(int* mib, unsigned len) {
    std::size_t size = 0;
    if (::sysctl(mib, len, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
    std::string value(size, '\0');
    if (::sysctl(mib, len, value.data(), &size, nullptr, 0) != 0) return {};
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

std::string sysctl_by_name(const char* name) {
    std::size_t size = 0;
    if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
    std::string value(size, '\0');
    if (::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) return {};
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

}  // namespace

DeviceFacts read_device_facts() {
    DeviceFacts facts;
    int ostype[] = {CTL_KERN, KERN_OSTYPE};
    facts.os_name = sysctl_text(ostype, 2);
    if (facts.os_name.empty()) facts.os_name = "Darwin";
    facts.os_version = sysctl_by_name("kern.osproductversion");
    facts.cpu_model = sysctl_by_name("machdep.cpu.brand_string");
    return facts;
}

}  // namespace tl::proxy
