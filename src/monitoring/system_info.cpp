#include "monitoring/system_info.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "monitoring/settings.hpp"

namespace tl::monitoring {

SystemInfoCell SYSTEM_INFO;

const SystemInfo& SystemInfoCell::get() {
    std::call_once(once_, [this] { info_.emplace(collect_system_info(monitoring_settings()->report.machine_id)); });
    return *info_;
}

std::string format_gib(std::uint64_t bytes) {
    double gib = static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0;
    // Fixed notation without a precision is the shortest text that reads back as the same double.
    std::array<char, 512> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), gib, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf.data(), end);
}

std::string_view macos_release_name(std::string_view version) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"10.16", "Big Sur"},   {"11.0", "Big Sur"},        {"11.1", "Big Sur"},   {"11.2", "Big Sur"},
        {"10.15", "Catalina"},  {"10.14", "Mojave"},        {"10.13", "High Sierra"},
        {"10.12", "Sierra"},    {"10.11", "El Capitan"},    {"10.10", "Yosemite"},
        {"10.9", "Mavericks"},  {"10.8", "Mountain Lion"},  {"10.7", "Lion"},
        {"10.6", "Snow Leopard"}, {"10.5", "Leopard"},      {"10.4", "Tiger"},
        {"10.3", "Panther"},    {"10.2", "Jaguar"},         {"10.1", "Puma"},
        {"10.0", "Cheetah"},
    };
    for (const auto& [prefix, name] : kNames) {
        if (version.starts_with(prefix)) return name;
    }
    return {};
}

std::string macos_version_text(std::string_view version) {
    std::string out = "MacOS ";
    out += version;
    out += ' ';
    out += macos_release_name(version);
    return out;
}


std::string linux_version_text(std::string_view os_release) {
    return linux_version_text(parse_os_release(os_release));
}

std::string linux_version_text(const OsRelease& release) {
    return "Linux " + release.version_id + " " + release.name;
}

SystemInfo collect_system_info(std::string machine_id) {
    PlatformFacts facts = read_platform_facts();
    SystemInfo info;
    info.system_total_memory = format_gib(facts.total_memory_bytes);
    info.system_used_memory = format_gib(facts.used_memory_bytes);
    info.system_system_name = facts.os_type.value_or("unknown");
    info.system_kernel_version = facts.kernel_release.value_or("unknown");
    info.system_os_version = std::move(facts.os_version);
    info.system_num_cpu = std::to_string(facts.cpu_count);
    info.machine_id = std::move(machine_id);
    return info;
}

boost::json::object system_info_to_json(const SystemInfo& info) {
    boost::json::object o;
    o["system_total_memory"] = info.system_total_memory;
    o["system_used_memory"] = info.system_used_memory;
    o["system_system_name"] = info.system_system_name;
    o["system_kernel_version"] = info.system_kernel_version;
    o["system_os_version"] = info.system_os_version;
    o["system_num_cpu"] = info.system_num_cpu;
    o["machine_id"] = info.machine_id;
    return o;
}

}  // namespace tl::monitoring
