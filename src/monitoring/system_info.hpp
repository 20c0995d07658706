#pragma once
// A short description of the machine that every monitoring record carries: memory, operating
// system, processor count and machine id. It is gathered once per process, on first use, so the
// used-memory figure is that of the first report.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "monitoring/host_os.hpp"

namespace tl::monitoring {

// Seven texts; the JSON member names are the field names.
struct SystemInfo {
    std::string system_total_memory;
    std::string system_used_memory;
    std::string system_system_name;
    std::string system_kernel_version;
    std::string system_os_version;
    std::string system_num_cpu;
    std::string machine_id;
};

// What the platform layer reads from the operating system (one implementation per system).
struct PlatformFacts {
    std::uint64_t total_memory_bytes = 0;
    std::uint64_t used_memory_bytes = 0;
    std::optional<std::string> os_type;         // "Linux", "Darwin"
    std::optional<std::string> kernel_release;  // uname release
    std::string os_version;                     // the long OS-version text, e.g. "Linux 12 Debian GNU/Linux"
    unsigned cpu_count = 0;                     // logical processors
};
[[nodiscard]] PlatformFacts read_platform_facts();

// Gathers the description with the process's machine id; runs once per process, inside the first
// use of SYSTEM_INFO, with the installed monitoring settings' id.
[[nodiscard]] SystemInfo collect_system_info(std::string machine_id);

// The seven fields as string members, in field order.
[[nodiscard]] boost::json::object system_info_to_json(const SystemInfo& info);

// The process-wide description, built by its first use and never changed after; readers copy
// what they need.
class SystemInfoCell {
public:
    [[nodiscard]] const SystemInfo& get();

private:
    std::once_flag once_;
    std::optional<SystemInfo> info_;
};
extern SystemInfoCell SYSTEM_INFO;

// A byte count in GiB as the shortest decimal text that reads back as the same double, with no
// exponent and no fractional part when whole: 17179869184 gives "16".
[[nodiscard]] std::string format_gib(std::uint64_t bytes);

// The macOS release name for a product version ("10.15.7" gives "Catalina"); empty when unnamed.
[[nodiscard]] std::string_view macos_release_name(std::string_view product_version);

// "MacOS " + version + " " + release name.
[[nodiscard]] std::string macos_version_text(std::string_view product_version);

// "Linux " + VERSION_ID + " " + NAME, from the text of an os-release file (missing keys are empty).
[[nodiscard]] std::string linux_version_text(std::string_view os_release);
[[nodiscard]] std::string linux_version_text(const OsRelease& release);

}  // namespace tl::monitoring
