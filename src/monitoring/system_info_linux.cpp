// The system-information facility on Linux: memory from /proc/meminfo, the kernel from uname,
// the distribution from /etc/os-release (see monitoring/host_os.hpp).

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "monitoring/system_info.hpp"

namespace tl::monitoring {
namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of one "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
    std::size_t pos = 0;
    while (pos < meminfo.size()) {
        auto nl = meminfo.find('\n', pos);
        std::string_view line = meminfo.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? meminfo.size() : nl + 1;
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t kib = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc()) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

PlatformFacts read_platform_facts() {
    PlatformFacts facts;

    std::string meminfo = read_file("/proc/meminfo");
    std::uint64_t total = meminfo_bytes(meminfo, "MemTotal").value_or(0);
    std::uint64_t available = meminfo_bytes(meminfo, "MemAvailable").value_or(0);
    facts.total_memory_bytes = total;
    facts.used_memory_bytes = available <= total ? total - available : 0;

    KernelName kernel = read_kernel_name();
    facts.os_type = std::move(kernel.system_name);
    facts.kernel_release = std::move(kernel.release);

    facts.os_version = linux_version_text(read_os_release());

    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.cpu_count = cpus > 0 ? static_cast<unsigned>(cpus) : 0;
    return facts;
}

}  // namespace tl::monitoring
