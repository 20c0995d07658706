// Panics: what tl::panic records, the report file, the standard-error line, and where the hook's
// pause happens.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/task.hpp"
#include "manager/panic_hook.hpp"
#include "monitoring/delivery.hpp"
#include "monitoring/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PanicHook : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tl::log::set_filter("off");
        // The reports go nowhere: nothing listens there.
        tl::monitoring::MonitoringSettings settings;
        settings.report.domestic_host = "127.0.0.1:1";
        settings.report.overseas_host = "127.0.0.1:1";
        tl::monitoring::configure_monitoring(std::move(settings));
    }

    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tl-panic-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_dir_ = dir_.string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the hook without its pause; returns what it wrote to standard error.
    std::string run(const tl::PanicInfo& info) {
        std::string err;
        tl::manager::run_panic_hook("tessaloom", info, tl::PanicWait::Block,
                                    {.pause = 0ms, .write_stderr = [&](std::string_view s) { err += s; }, .log_dir = log_dir_});
        return err;
    }

    fs::path dir_;
    std::optional<std::string> log_dir_;
};

tl::PanicInfo info_at(std::string message, std::optional<std::string> thread) {
    return tl::PanicInfo{std::move(message), tl::PanicLocation{"src/x.cpp", 12, 5}, std::move(thread), {}};
}

TEST_F(PanicHook, PanicRecordsItsCallerThreadAndStack) {
    std::optional<tl::PanicInfo> caught;
    int line = 0;
    std::thread([&] {
        tl::set_thread_name("worker \"7\"");
        try {
            line = __LINE__ + 1;
            tl::panic("boom");
        } catch (const tl::Panic& p) {
            caught = p.info();
        }
    }).join();
    ASSERT_TRUE(caught && caught->location);
    EXPECT_EQ(caught->message, "boom");
    EXPECT_TRUE(caught->location->file.ends_with("manager_panic_hook_test.cpp")) << caught->location->file;
    EXPECT_EQ(caught->location->line, static_cast<std::uint32_t>(line));
    EXPECT_GT(caught->location->column, 0u);
    EXPECT_EQ(caught->thread_name, "worker \"7\"");
    // Traces are off unless the environment switches them on.
    EXPECT_EQ(caught->backtrace.text(), "<disabled>");

    auto trace = tl::Backtrace::capture(true, 0).text();
    EXPECT_TRUE(trace.starts_with("Backtrace [{ fn: ")) << trace;
    EXPECT_NE(trace.find("PanicRecordsItsCallerThreadAndStack"), std::string::npos) << trace;
}

#if defined(__linux__)
// The main thread's system name is the process's name: naming it for panic reports must not
// rename the process that ps and pgrep look for.
TEST_F(PanicHook, NamingTheMainThreadKeepsTheProcessName) {
    auto comm = [](const std::string& file) {
        std::ifstream in(file);
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string before = comm("/proc/self/comm");
    auto was = tl::thread_name();
    tl::set_thread_name("main");
    EXPECT_EQ(tl::thread_name(), "main");
    EXPECT_EQ(comm("/proc/self/comm"), before);
    std::string worker;
    std::thread([&] {
        tl::set_thread_name("tessaloom-worker");
        worker = comm("/proc/thread-self/comm");
    }).join();
    EXPECT_EQ(worker, "tessaloom-worke");
    if (was) tl::set_thread_name(*was);
}
#endif

TEST_F(PanicHook, ExceptionsFromElsewhereHaveNoInventedLocation) {
    std::vector<tl::PanicInfo> seen;
    tl::set_panic_hook([&](const tl::PanicInfo& info, tl::PanicWait) { seen.push_back(info); });
    tl::report_exception(std::make_exception_ptr(std::runtime_error("bad state")));
    tl::report_exception(std::make_exception_ptr(42));
    tl::set_panic_hook(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(tl::manager::panic_description(seen[0]), "panicked at unknown location:\nbad state");
    EXPECT_EQ(tl::manager::panic_description(seen[1]), "panicked at unknown location:\nunknown exception");
}

TEST_F(PanicHook, FileAndStandardErrorLine) {
    ::umask(022);
    std::string err = run(info_at("first", "main"));
    EXPECT_EQ(err, "tessaloom panic: panicked at src/x.cpp:12:5:\nfirst, backtrace: <disabled>\n");

    // A second panic replaces the first; a thread without a name shows as <unnamed>.
    err = run(info_at("", std::nullopt));
    EXPECT_EQ(err, "tessaloom panic: panicked at src/x.cpp:12:5, backtrace: <disabled>\n");
    fs::path file = dir_ / "tessaloom_panic.log";
    std::string content = read_file(file);
    std::regex expected(
        "Thread '\"<unnamed>\"' panicked at 'panicked at src/x\\.cpp:12:5' on "
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?[+-]\\d\\d:\\d\\d\n"
        "Location: src/x\\.cpp:12:5\n\nBacktrace:\n<disabled>\n");
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A name with a quote and a message: the first part spans two lines.
    content = tl::manager::panic_file_content(info_at("boom", "a\"b"), "panicked at src/x.cpp:12:5:\nboom",
                                              "<disabled>", std::chrono::system_clock::now());
    EXPECT_TRUE(content.starts_with("Thread '\"a\\\"b\"' panicked at 'panicked at src/x.cpp:12:5:\nboom' on "))
        << content;
}

TEST_F(PanicHook, FileThatCannotBeCreated) {
    log_dir_ = (dir_ / "missing").string();
    std::string err = run(info_at("boom", "main"));
    EXPECT_EQ(err, "failed to create panic output file:" + (dir_ / "missing" / "tessaloom_panic.log").string() +
                       "\ntessaloom panic: panicked at src/x.cpp:12:5:\nboom, backtrace: <disabled>\n");

    // None: no file and no word about it.
    log_dir_.reset();
    err = run(info_at("boom", "main"));
    EXPECT_EQ(err, "tessaloom panic: panicked at src/x.cpp:12:5:\nboom, backtrace: <disabled>\n");
    EXPECT_FALSE(fs::exists(dir_ / "tessaloom_panic.log"));
}

TEST_F(PanicHook, FilePathJoin) {
    EXPECT_EQ(tl::manager::panic_file_path("/var/log/m", "tessaloom"), "/var/log/m/tessaloom_panic.log");
    EXPECT_EQ(tl::manager::panic_file_path("/var/log/m/", "tessaloom"), "/var/log/m/tessaloom_panic.log");
    EXPECT_EQ(tl::manager::panic_file_path("", "tessaloom"), "tessaloom_panic.log");
}

// On a runtime thread the pause is a timer: the thread runs its other work meanwhile, and the
// standard-error line comes after it.
TEST_F(PanicHook, PauseOnARuntimeThreadLeavesTheThreadServing) {
    boost::asio::io_context ctx(1);
    auto guard = boost::asio::make_work_guard(ctx);
    std::mutex mutex;
    std::vector<std::string> events;
    auto note = [&](std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    };
    std::thread runner([&] {
        tl::set_thread_executor(ctx.get_executor());
        ctx.run();
    });
    boost::asio::post(ctx, [&] {
        tl::manager::run_panic_hook("tessaloom", info_at("boom", "main"), tl::PanicWait::Background,
                                    {.pause = 1000ms, .write_stderr = [&](std::string_view) {
                                         note("stderr line");
                                         guard.reset();
                                     }});
        note("hook returned");
        boost::asio::post(ctx, [&] { note("other task ran"); });
    });
    runner.join();
    EXPECT_EQ(events, (std::vector<std::string>{"hook returned", "other task ran", "stderr line"}));
}

// A process that ends within the pause (its runtime stopped) writes the waiting line on its way
// out; the timer, should it still run, does not write it again.
TEST_F(PanicHook, ALineWaitingOnATimerIsWrittenOnTheWayOut) {
    boost::asio::io_context ctx(1);
    std::vector<std::string> written;
    tl::set_thread_executor(ctx.get_executor());
    tl::manager::run_panic_hook("tessaloom", info_at("boom", "main"), tl::PanicWait::Background,
                                {.pause = 20ms, .write_stderr = [&](std::string_view s) { written.emplace_back(s); }});
    tl::set_thread_executor({});
    EXPECT_TRUE(written.empty());
    tl::manager::flush_pending_panic_lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].starts_with("tessaloom panic: panicked at src/x.cpp:12:5:\nboom")) << written[0];
    ctx.run();
    EXPECT_EQ(written.size(), 1u);
    tl::manager::flush_pending_panic_lines();
    EXPECT_EQ(written.size(), 1u);
}

}  // namespace
