// Supervision through the real proxy: the manager watchdog ending the proxy and its children, and
// panics leaving their report file, their standard-error line and their two reports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "collector.hpp"
#include "harness.hpp"

extern char** environ;

namespace tl::itest {
namespace {

// A process the test starts and ends itself (the stand-in for the manager).
class ManagerStandIn {
public:
    ManagerStandIn() {
        const char* argv[] = {"sleep", "1000", nullptr};
        EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    ~ManagerStandIn() { end(); }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // Ends it and waits for it, so that its id names no process any more.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The direct children of a process, with their command names.
std::map<int, std::string> children_of(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        int child;
        while (list >> child) {
            std::string comm = read_text("/proc/" + std::to_string(child) + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            out[child] = comm;
        }
    }
    return out;
}

// True once the process is gone or a zombie: it no longer runs.
bool process_ended(int pid, Millis timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return true;
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})? [+-]\d\d:\d\d)";

// Once the manager is gone the proxy ends its children and itself, telling nobody first: its
// client sees the connection end with no close frame, and nothing is logged after the exit line.
// Also with PATH unset: "pgrep" and "kill" are then found on the system's default search path.
TEST(ManagerWatchdog, ManagerGoneEndsTheProxyAndItsChildren) {
    for (bool path_unset : {false, true}) {
        SCOPED_TRACE(path_unset ? "PATH unset" : "PATH set");
        ManagerStandIn manager;
        std::string pid_text = std::to_string(manager.pid());
        std::map<std::string, std::optional<std::string>> env{{"ZELKO_MANAGER_PID", pid_text},
                                                              {"ZELKO_MANAGER_MONITOR_SLEEP_SECONDS", "1"}};
        if (path_unset) env["PATH"] = std::nullopt;
        Proxy proxy({.env = env});
        ASSERT_TRUE(proxy.wait_listening()) << proxy.output();

        // Two children: the client's server, and a command the client runs that ignores its pipes
        // closing, so only a signal ends it.
        WsClient client;
        ASSERT_TRUE(client.connect(proxy.port()));
        ASSERT_TRUE(client.initialize("s1")) << proxy.output();
        ASSERT_TRUE(client.send_json(request(100, "process/exec",
                                             json::object{{"command", "sleep"}, {"arguments", json::array{"1000"}}})));
        // A child seen between its fork and its exec still carries the proxy's thread name: wait
        // until both have become the programs they run.
        const std::set<std::string> expected{"ide-aiserver", "sleep"};
        auto names = [](const std::map<int, std::string>& c) {
            std::set<std::string> n;
            for (const auto& [pid, name] : c) n.insert(name);
            return n;
        };
        std::map<int, std::string> children;
        for (int i = 0; i < 500 && !(children.size() == 2 && names(children) == expected); ++i) {
            children = children_of(proxy.pid());
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(names(children), expected);
        ASSERT_TRUE(proxy.running());

        manager.end();
        auto status = proxy.wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << proxy.output();
        EXPECT_EQ(*status, 0) << proxy.output();
        std::string out = proxy.stdout_text();
        EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)\\[" + kStamp + "\\] Manager monitor thread started, pid_str: " +
                                                      pid_text + ", check interval: 1s\n")))
            << out;
        std::smatch exit_line;
        ASSERT_TRUE(std::regex_search(
            out, exit_line, std::regex("(^|\n)\\[" + kStamp + "\\] Manager process " + pid_text + " exited, I will exit also.\n")))
            << out;
        // The main runtime never saw its children end.
        const std::string after = exit_line.suffix().str();
        for (const char* seen : {"server output ended", "child exited"}) {
            EXPECT_EQ(after.find(seen), std::string::npos) << out;
        }
        for (const auto& [pid, name] : children) EXPECT_TRUE(process_ended(pid)) << name << " still runs";
        EXPECT_TRUE(client.wait_closed());
        EXPECT_EQ(client.close_code(), std::nullopt);
    }
}

// A "pgrep" that cannot be run (missing, or a file that is no program): the failure line, nothing
// killed, and the proxy still exits with status 0, with no panic.
TEST(ManagerWatchdog, WithoutPgrepNothingIsKilledAndTheProxyStillExits) {
    TempDir missing;
    TempDir broken;
    {
        std::ofstream(broken.path() / "pgrep") << "not a program\n";
        std::filesystem::permissions(broken.path() / "pgrep", std::filesystem::perms::owner_all);
    }
    for (const auto& [dir, reason] : {std::pair{missing.path().string(), std::string("No such file or directory (os error 2)")},
                                      std::pair{broken.path().string(), std::string("Exec format error (os error 8)")}}) {
        SCOPED_TRACE(reason);
        ManagerStandIn manager;
        std::string pid_text = std::to_string(manager.pid());
        manager.end();
        Proxy proxy({.env = {{"ZELKO_MANAGER_PID", pid_text},
                             {"ZELKO_MANAGER_MONITOR_SLEEP_SECONDS", "0"},
                             {"ZELKO_MANAGER_LOG_DIR", missing.path().string()},
                             {"PATH", dir}}});
        auto status = proxy.wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << proxy.output();
        EXPECT_EQ(*status, 0) << proxy.output();
        std::string self = std::to_string(proxy.pid());
        std::string out = proxy.stdout_text();
        // Log lines share standard output, so the two lines need not be adjacent; they come in order.
        auto exit_line = out.find("] Manager process " + pid_text + " exited, I will exit also.\n");
        auto failure_line = out.find("\nFailed to tree_kill pid: " + self + " error: failed to run command \"pgrep -P " +
                                     self + "\" (code -1): " + reason + "\n");
        ASSERT_NE(exit_line, std::string::npos) << out;
        ASSERT_NE(failure_line, std::string::npos) << out;
        EXPECT_LT(exit_line, failure_line) << out;
        EXPECT_EQ(proxy.output().find("panic"), std::string::npos) << proxy.output();
        EXPECT_FALSE(std::filesystem::exists(missing.path() / "tessaloom_panic.log"));
    }
}

// A proxy that reports to a loopback collector and writes its panic file into a directory of the
// test's own.
class PanicReports : public ::testing::Test {
protected:
    ProxyOptions options(std::map<std::string, std::optional<std::string>> more = {}) {
        ProxyOptions o;
        o.env = {{"ZELKO_MANAGER_LOG_DIR", logs_.path().string()},
                 {"ZELKO_MONITOR_DOMESTIC_HOST", collector_.host()},
                 {"ZELKO_MONITOR_OVERSEAS_HOST", "127.0.0.1:1"},
                 {"ZELKO_MONITOR_CA_FILE", test_pki().ca_file},
                 {"no_proxy", "127.0.0.1"},
                 {"NO_PROXY", "127.0.0.1"}};
        for (auto& [k, v] : more) o.env[k] = v;
        return o;
    }

    std::string panic_file() const { return read_text(logs_.path() / "tessaloom_panic.log"); }

    // A proxy without AI_NATIVE_ENV: the configuration cannot load, and the task of the client
    // that initialises panics.
    ProxyOptions without_configuration() { return options({{"AI_NATIVE_ENV", std::nullopt}}); }
    static bool initialise(Proxy& proxy, WsClient& client) {
        return proxy.wait_listening() && client.connect(proxy.port()) &&
               client.send_json(initialize_request(1, client_info("s1")));
    }

    // The event and the log record of one panic, both carrying `description`. Records of other
    // panics are left aside: a proxy whose port another process took at start-up ends with a panic
    // of its own before the harness starts it again, and reports to the same collector.
    void expect_reports(const std::string& description) {
        const json::value wanted(description);
        auto describes = [&wanted](const json::object& payload) {
            if (const auto* content = payload.if_contains("content")) return *content == wanted;
            const auto* categories = payload.if_contains("categories");
            if (!categories || !categories->is_object()) return false;
            const auto* error = categories->as_object().if_contains("error");
            return error && *error == wanted;
        };
        std::vector<json::object> mine;
        std::string bodies;
        for (std::size_t want = 2; mine.size() < 2 && want <= 8; ++want) {
            auto reqs = collector_.wait_for(want);
            mine.clear();
            bodies.clear();
            for (const auto& r : reqs) {
                bodies += r.target + " " + r.body + "\n";
                json::value body = json::parse(r.body);
                const auto& item = body.at("list").at(0).as_object();
                if (describes(item.at("payload").as_object())) mine.push_back(item);
            }
            if (reqs.size() < want) break;
        }
        ASSERT_EQ(mine.size(), 2u) << bodies;
        std::optional<json::object> event, log;
        for (const auto& item : mine) {
            EXPECT_EQ(item.at("common").at("user_id").as_string(), "__panic_user__");
            EXPECT_EQ(item.at("common").at("context").at("user_name").as_string(), "__panic_user__");
            EXPECT_EQ(item.at("common").at("context").at("scope").as_string(), "orvantide");
            const auto& payload = item.at("payload").as_object();
            (payload.contains("level") ? log : event) = payload;
        }
        ASSERT_TRUE(event && log);
        EXPECT_EQ(event->at("name").as_string(), "process_runtime_panic");
        EXPECT_EQ(event->at("categories"), (json::object{{"module_name", "tessaloom"}, {"error", description}}));
        EXPECT_EQ(log->at("name").as_string(), "process_runtime_panic_log");
        EXPECT_EQ(log->at("level").as_string(), "error");
        EXPECT_EQ(log->at("content").as_string(), description);
    }

    TempDir logs_;
    Collector collector_{Collector::Mode::Answer};
};

// The description is what the standard-error line carries between " panic: " and ", backtrace: ".
std::optional<std::string> description_in(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(R"(tessaloom panic: ([\s\S]*?), backtrace: <disabled>\n)"))) {
        return std::nullopt;
    }
    return m[1].str();
}

TEST_F(PanicReports, FailedConfigurationLoadInAClientTask) {
    Proxy proxy(without_configuration());
    WsClient client;
    ASSERT_TRUE(initialise(proxy, client)) << proxy.output();

    ASSERT_TRUE(proxy.wait_for_log(", backtrace: <disabled>\n", 20s)) << proxy.output();
    auto description = description_in(proxy.stderr_text());
    ASSERT_TRUE(description) << proxy.stderr_text();
    EXPECT_TRUE(description->starts_with("panicked at src/config/app_config.cpp:")) << *description;

    std::string file = panic_file();
    EXPECT_TRUE(file.starts_with("Thread '\"tessaloom-worker\"' panicked at '" + *description + "' on ")) << file;
    EXPECT_NE(file.find("\nLocation: src/config/app_config.cpp:"), std::string::npos) << file;
    EXPECT_TRUE(file.ends_with("\n\nBacktrace:\n<disabled>\n")) << file;
    expect_reports(*description);
    // Only that task ended.
    EXPECT_TRUE(proxy.running());
    WsClient other;
    EXPECT_TRUE(other.connect(proxy.port(), "other-client"));
}

// A service stopped within the three seconds after a worker's panic still writes its line.
TEST_F(PanicReports, AServiceStoppedDuringThePauseStillWritesThePanicLine) {
    Proxy proxy(without_configuration());
    WsClient client;
    ASSERT_TRUE(initialise(proxy, client)) << proxy.output();
    // The file comes first, at once; the line would follow three seconds later.
    for (int i = 0; i < 1000 && panic_file().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(panic_file().empty()) << proxy.output();
    proxy.interrupt();
    auto status = proxy.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << proxy.output();
    EXPECT_EQ(*status, 0);
    auto description = description_in(proxy.stderr_text());
    ASSERT_TRUE(description) << proxy.stderr_text();
    EXPECT_TRUE(description->starts_with("panicked at src/config/app_config.cpp:")) << *description;
}

TEST_F(PanicReports, FatalBindRunsTheWholeHookBeforeExiting) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t port = ntohs(addr.sin_port);

    ProxyOptions o = options();
    o.port = port;
    Proxy proxy(o);
    auto status = proxy.wait_exit(20s);
    ::close(fd);
    ASSERT_TRUE(status.has_value()) << proxy.output();
    EXPECT_NE(*status, 0);

    auto description = description_in(proxy.stderr_text());
    ASSERT_TRUE(description) << proxy.stderr_text();
    EXPECT_TRUE(std::regex_match(*description,
                                 std::regex("panicked at src/proxy/startup\\.cpp:\\d+:\\d+:\nFailed to bind to address: "
                                            "127\\.0\\.0\\.1:" + std::to_string(port) + ": .*")))
        << *description;
    // Start-up is the main task, which runs on the process's main thread.
    EXPECT_TRUE(panic_file().starts_with("Thread '\"main\"' panicked at '" + *description + "' on "))
        << panic_file();
    expect_reports(*description);
}

}  // namespace
}  // namespace tl::itest
