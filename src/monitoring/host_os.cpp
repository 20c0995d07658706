#include "monitoring/host_os.hpp"

#include <sys/utsname.h>

namespace tl::monitoring {
namespace {

// One value of an os-release assignment: quotes removed, backslash escapes resolved.
std::string os_release_value(std::string_view raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        char quote = raw.front();
        raw = raw.substr(1, raw.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
            out += raw[i];
        }
        return out;
    }
    return std::string(raw);
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
    OsRelease out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = line.substr(0, eq);
        if (key == "VERSION_ID") out.version_id = os_release_value(line.substr(eq + 1));
        if (key == "NAME") out.name = os_release_value(line.substr(eq + 1));
    }
    return out;
}

KernelName read_kernel_name() {
    KernelName out;
    struct utsname uts {};
    if (::uname(&uts) == 0) {
        if (uts.sysname[0] != '\0') out.system_name = uts.sysname;
        if (uts.release[0] != '\0') out.release = uts.release;
    }
    return out;
}

}  // namespace tl::monitoring
