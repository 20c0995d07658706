#pragma once
// Local date and time texts for the supervision lines and the panic report.

#include <chrono>
#include <string>

namespace tl::manager {

enum class TimeStyle {
    // 2024-05-06 07:08:09.123456 +08:00
    Spaced,
    // 2024-05-06T07:08:09.123456+08:00
    Rfc3339,
};

// The local time of `t`; the fraction has 3, 6 or 9 digits (the fewest that show it exactly) and
// is left out when zero; in the spaced form the offset gets seconds only when it has some, and in
// the RFC 3339 form never.
[[nodiscard]] std::string local_time_text(std::chrono::system_clock::time_point t, TimeStyle style);

}  // namespace tl::manager
