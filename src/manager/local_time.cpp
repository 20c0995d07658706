#include "manager/local_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tl::manager {

std::string local_time_text(std::chrono::system_clock::time_point t, TimeStyle style) {
    using namespace std::chrono;
    auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
    auto secs = floor<seconds>(since_epoch);
    auto nanos = static_cast<long>((since_epoch - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::localtime_r(&tt, &tm);

    std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  style == TimeStyle::Rfc3339 ? 'T' : ' ', tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    if (style == TimeStyle::Spaced) out += ' ';
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
    // RFC 3339 has no seconds in an offset.
    if (style == TimeStyle::Spaced && offset % 60 != 0) out += fmt::format(":{:02}", offset % 60);
    return out;
}

}  // namespace tl::manager
