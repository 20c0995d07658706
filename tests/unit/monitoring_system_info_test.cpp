#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "monitoring/settings.hpp"
#include "monitoring/system_info.hpp"

namespace {

using tl::monitoring::format_gib;
using tl::monitoring::linux_version_text;
using tl::monitoring::macos_version_text;

TEST(MonitoringSystemInfo, MemoryInGibIsShortestDecimalWithoutExponent) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {17179869184ULL, "16"},                          // whole: no ".0"
        {9126805504ULL, "8.5"},
        {12345678901ULL, "11.497809459455311"},
        {0, "0"},
        {1, "0.0000000009313225746154785"},              // tiny: still no exponent
        {1099511627776ULL * 1024 * 1024, "1073741824"},  // 1 EiB
        {25274454016ULL, "23.53866958618164"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(format_gib(c.bytes), c.text);
    }
}

TEST(MonitoringSystemInfo, MacosReleaseNames) {
    struct Case {
        const char* version;
        const char* text;
    };
    const Case cases[] = {
        {"14.5", "MacOS 14.5 "},
        {"10.15.7", "MacOS 10.15.7 Catalina"},
        {"11.2.3", "MacOS 11.2.3 Big Sur"},
        {"11.4", "MacOS 11.4 "},
        {"10.16", "MacOS 10.16 Big Sur"},
        {"11.0.1", "MacOS 11.0.1 Big Sur"},
        {"", "MacOS  "},
        {"10.10.5", "MacOS 10.10.5 Yosemite"},  // not "Puma": the longer prefixes are tried first
        {"10.11.6", "MacOS 10.11.6 El Capitan"},
        {"10.1.5", "MacOS 10.1.5 Puma"},
        {"10.9", "MacOS 10.9 Mavericks"},
        {"10.0", "MacOS 10.0 Cheetah"},
        {"12.0", "MacOS 12.0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(macos_version_text(c.version), c.text);
    }
}

TEST(MonitoringSystemInfo, LinuxVersionFromOsRelease) {
    struct Case {
        const char* os_release;
        const char* text;
    };
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nID=debian\n",
         "Linux 12 Debian GNU/Linux"},
        {"NAME=Fedora\nVERSION_ID=40\n", "Linux 40 Fedora"},
        {"NAME='Alpine Linux'\r\nVERSION_ID='3.20.1'\r\n", "Linux 3.20.1 Alpine Linux"},
        {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Linux  Arch Linux"},
        {"NAME=\"Say \\\"hi\\\"\"\nVERSION_ID=1\n", "Linux 1 Say \"hi\""},
        {"", "Linux  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os_release);
        EXPECT_EQ(linux_version_text(c.os_release), c.text);
    }
}

TEST(MonitoringSystemInfo, CollectedOnThisMachine) {
    // Without installed settings the machine id is that of an unset variable.
    auto info = tl::monitoring::collect_system_info(tl::monitoring::monitoring_settings()->report.machine_id);
    EXPECT_EQ(info.machine_id, "unknown_machine_id");
    EXPECT_EQ(info.system_system_name, "Linux");
    EXPECT_NE(info.system_kernel_version, "unknown");
    EXPECT_TRUE(info.system_os_version.starts_with("Linux ")) << info.system_os_version;
    EXPECT_EQ(info.system_num_cpu, std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
    double total = 0;
    double used = -1;
    auto& t = info.system_total_memory;
    auto& u = info.system_used_memory;
    ASSERT_EQ(std::from_chars(t.data(), t.data() + t.size(), total).ptr, t.data() + t.size()) << t;
    ASSERT_EQ(std::from_chars(u.data(), u.data() + u.size(), used).ptr, u.data() + u.size()) << u;
    EXPECT_GT(total, 0);
    EXPECT_GT(used, 0);
    EXPECT_LE(used, total);

    auto machine_id = [](std::optional<std::string> value) {
        auto settings = tl::monitoring::read_monitoring_settings([&](const std::string& name) {
            return name == "ZELKO_MACHINE_ID" ? value : std::nullopt;
        });
        return tl::monitoring::collect_system_info(settings.report.machine_id).machine_id;
    };
    EXPECT_EQ(machine_id("m-1"), "m-1");
    EXPECT_EQ(machine_id("bad\xff"), "unknown_machine_id");
}

TEST(MonitoringSystemInfo, JsonMembersInFieldOrder) {
    tl::monitoring::SystemInfo info{"16", "8.5", "Darwin", "23.5.0", "MacOS 14.5 ", "10", "m"};
    auto o = tl::monitoring::system_info_to_json(info);
    std::string keys;
    for (const auto& [k, v] : o) {
        keys += k;
        keys += ' ';
        EXPECT_TRUE(v.is_string());
    }
    EXPECT_EQ(keys,
              "system_total_memory system_used_memory system_system_name system_kernel_version "
              "system_os_version system_num_cpu machine_id ");
    EXPECT_EQ(o.at("system_os_version").as_string(), "MacOS 14.5 ");
}

}  // namespace
