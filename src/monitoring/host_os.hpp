#pragma once
// What the operating system says about itself: the os-release file and uname. Read by the system
// information of the monitoring records and by the device information that clients ask for.

#include <optional>
#include <string>
#include <string_view>

namespace tl::monitoring {

// The two os-release keys this program uses; empty when absent.
struct OsRelease {
    std::string name;        // NAME
    std::string version_id;  // VERSION_ID
};

// Reads the text of an os-release file: KEY=value lines, values unquoted ('...' or "...", with
// backslash escapes inside double quotes), trailing blanks and carriage returns dropped; the last
// assignment of a key holds.
[[nodiscard]] OsRelease parse_os_release(std::string_view text);

// The kernel's own description; each part absent when uname fails or leaves it empty.
struct KernelName {
    std::optional<std::string> system_name;  // "Linux", "Darwin"
    std::optional<std::string> release;
};
[[nodiscard]] KernelName read_kernel_name();

#if defined(__linux__)
// /etc/os-release (all fields empty when it cannot be read).
[[nodiscard]] OsRelease read_os_release();
#endif

}  // namespace tl::monitoring
