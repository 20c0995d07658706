// The watchdog's settings, the manager id list, the liveness test and the command error text.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/local_time.hpp"
#include "manager/watchdog.hpp"

namespace {

using tl::manager::Liveness;

TEST(ManagerWatchdog, IntervalFromItsVariable) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t secs;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, 15},
             {"", 15},
             {"soon", 15},
             {"-5", 15},
             {" 20", 15},
             {"20 ", 15},
             {"18446744073709551616", 15},
             {"++20", 15},
             {"+", 15},
             {"+20", 20},
             {"20", 20},
             {"0", 0},
             {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
         }) {
        SCOPED_TRACE(c.text.value_or("<unset>"));
        std::optional<std::string_view> text;
        if (c.text) text = *c.text;
        EXPECT_EQ(tl::manager::monitor_interval_secs(text), c.secs);
    }
}

TEST(ManagerWatchdog, IdsTestedByOneCheck) {
    struct Case {
        std::string text;
        std::vector<std::uint32_t> ids;
    };
    for (const auto& c : std::vector<Case>{
             {"12,34", {12, 34}},
             {" 12 ", {12}},
             // Pieces are told apart before trimming: with a blank the same id is tested twice.
             {"12, 12", {12, 12}},
             {"12,12", {12}},
             {"manager,+7,,4294967296", {7}},
             {"4294967295", {4294967295u}},
             {"-3", {}},
             {"   ", {}},
             {",,", {}},
             // White space in Unicode's sense: a no-break space, an ideographic space, an em space.
             {"\u00A07,\u30008\u2003", {7, 8}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tl::manager::manager_ids(c.text), c.ids);
    }
}

// A child that has ended and been waited for: its id names no process any more.
std::uint32_t reaped_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

TEST(ManagerWatchdog, CheckFindsTheFirstGoneId) {
    auto self = static_cast<std::uint32_t>(::getpid());
    std::uint32_t gone = reaped_pid();
    EXPECT_EQ(tl::manager::probe_process(self), Liveness::Alive);
    EXPECT_EQ(tl::manager::probe_process(gone), Liveness::Gone);
    // Beyond the system's process ids: no process, and never read as a process group.
    EXPECT_EQ(tl::manager::probe_process(4294967295u), Liveness::Gone);

    EXPECT_EQ(tl::manager::check_manager_alive(std::to_string(self)), std::nullopt);
    EXPECT_EQ(tl::manager::check_manager_alive(" " + std::to_string(self) + ", word"), std::nullopt);
    EXPECT_EQ(tl::manager::check_manager_alive(std::to_string(self) + "," + std::to_string(gone)), gone);
}

// A manager that runs under another user cannot be signalled by the proxy ("not permitted"); it
// is alive all the same and must not make the proxy end itself.
// With no descriptor left for the kill, the proxy still ends once its manager has gone. Run in a
// child process, which the loop ends.
TEST(ManagerWatchdog, ProcessEndsEvenWhenTheKillCannotStart) {
    std::string gone = std::to_string(reaped_pid());
    pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::dup(0) >= 0 || ::open("/dev/null", O_RDONLY) >= 0) {
        }
        try {
            tl::manager::manager_monitor_loop(gone, 0);
        } catch (...) {
        }
        ::_exit(3);  // the loop came back: the process would have carried on
    }
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 1000 && waited == 0; ++i) {
        waited = ::waitpid(child, &status, WNOHANG);
        if (waited == 0) ::usleep(10 * 1000);
    }
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the process did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ManagerWatchdog, ProcessOfAnotherUserCountsAsAlive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(65534) != 0) ::_exit(3);
        pid_t parent = ::getppid();
        // The fixture must really meet "not permitted".
        if (::kill(parent, 0) == 0 || errno != EPERM) ::_exit(2);
        ::_exit(tl::manager::probe_process(static_cast<std::uint32_t>(parent)) == Liveness::Alive ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ManagerWatchdog, CommandErrorText) {
    tl::manager::CodeError e{"pgrep -P 42", -1, "No such file or directory (os error 2)"};
    EXPECT_EQ(e.display(), "failed to run command \"pgrep -P 42\" (code -1): No such file or directory (os error 2)");
}

// Local times in the two forms, in a zone set for the test.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static void zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, FractionAndOffsetForms) {
    using namespace std::chrono;
    using tl::manager::TimeStyle;
    // 2024-05-06 07:08:09 UTC
    const sys_seconds base{seconds{1714979289}};
    struct Case {
        const char* tz;
        nanoseconds frac;
        TimeStyle style;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"UTC0", 0ns, TimeStyle::Spaced, "2024-05-06 07:08:09 +00:00"},
             {"UTC0", 123ms, TimeStyle::Spaced, "2024-05-06 07:08:09.123 +00:00"},
             {"UTC0", 123456us, TimeStyle::Spaced, "2024-05-06 07:08:09.123456 +00:00"},
             {"UTC0", 1ns, TimeStyle::Spaced, "2024-05-06 07:08:09.000000001 +00:00"},
             {"XST-8", 120ms, TimeStyle::Spaced, "2024-05-06 15:08:09.120 +08:00"},
             {"XST-8", 0ns, TimeStyle::Rfc3339, "2024-05-06T15:08:09+08:00"},
             {"YST5:30", 5us, TimeStyle::Rfc3339, "2024-05-06T01:38:09.000005-05:30"},
             {"ZST-1:02:03", 0ns, TimeStyle::Spaced, "2024-05-06 08:10:12 +01:02:03"},
             // RFC 3339 has no seconds in an offset.
             {"ZST-1:02:03", 0ns, TimeStyle::Rfc3339, "2024-05-06T08:10:12+01:02"},
         }) {
        SCOPED_TRACE(c.text);
        zone(c.tz);
        EXPECT_EQ(tl::manager::local_time_text(system_clock::time_point(base + c.frac), c.style), c.text);
    }
}

}  // namespace
