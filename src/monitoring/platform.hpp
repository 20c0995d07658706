#pragma once
// What this binary was built for, in the words the monitoring records and the device description
// use. Both come from the compiler's target, not from the machine the process happens to run on.

#include <string_view>

namespace tl::monitoring {

// "aarch64" or "x86_64".
[[nodiscard]] constexpr std::string_view build_arch() {
#if defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#else
    return "unknown";
#endif
}

// "macos" or "linux".
[[nodiscard]] constexpr std::string_view build_system() {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

}  // namespace tl::monitoring
