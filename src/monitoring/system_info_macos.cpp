// The system-information facility on macOS: kernel settings through sysctl, memory from the
// Mach host statistics.

#include <mach/mach.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "monitoring/system_info.hpp"

namespace tl::monitoring {
namespace {

std::optional<std::string> sysctl_text(const char* name) {
    std::size_t size = 0;
    if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    std::string value(size, '\0');
    if (::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) return std::nullopt;
    value.resize(size);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

}  // namespace

PlatformFacts read_platform_facts() {
    PlatformFacts facts;

    std::uint64_t memsize = 0;
    std::size_t len = sizeof memsize;
    if (::sysctlbyname("hw.memsize", &memsize, &len, nullptr, 0) == 0) facts.total_memory_bytes = memsize;

    // Used memory is what is neither free nor reclaimable (inactive and purgeable pages).
    vm_statistics64_data_t vm{};
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (::host_statistics64(::mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) ==
        KERN_SUCCESS) {
        std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        std::uint64_t available =
            (static_cast<std::uint64_t>(vm.free_count) + vm.inactive_count + vm.purgeable_count) * page;
        facts.used_memory_bytes = available <= facts.total_memory_bytes ? facts.total_memory_bytes - available : 0;
    }

    facts.os_type = sysctl_text("kern.ostype").value_or("Darwin");
    facts.kernel_release = sysctl_text("kern.osrelease");
    facts.os_version = macos_version_text(sysctl_text("kern.osproductversion").value_or(""));

    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.cpu_count = cpus > 0 ? static_cast<unsigned>(cpus) : 0;
    return facts;
}

}  // namespace tl::monitoring
