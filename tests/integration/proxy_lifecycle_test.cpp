// Lifecycle of servers and clients through the real proxy: failed initialize handshakes and their
// time bound, idle retirement, and a client that stops reading.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <vector>
#include <regex>

#include "harness.hpp"

namespace tl::itest {
namespace {

// The pid of the server the proxy logged as spawned most recently.
std::optional<int> last_spawned_pid(const Proxy& proxy) {
    auto lines = proxy.lines_with("spawned ai completion server");
    if (lines.empty()) return std::nullopt;
    std::smatch m;
    static const std::regex pid_field(R"( pid=(\d+))");
    if (!std::regex_search(lines.back(), m, pid_field)) return std::nullopt;
    return std::stoi(m[1]);
}

// True once the process is gone or a zombie: it no longer runs.
bool process_ended(int pid, Millis timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all;
        if (!std::getline(stat, all)) return true;
        auto close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A client id and a locale that makes the stand-in server behave in the given way.
json::object with_mode(std::string_view mode) { return json::object{{"locale", "standin-" + std::string(mode)}}; }

// Children of `pid` that have ended and were not reaped.
std::size_t zombie_children(pid_t pid) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && state == 'Z') ++count;
    }
    return count;
}

// A server program that cannot be run (missing, or not executable) fails the set-up with the
// system's reason, each time, and leaves no ended child behind.
TEST(ProxyHandshake, AServerThatCannotBeRunLeavesNoChildBehind) {
    const auto dir = std::filesystem::temp_directory_path() / ("tl-unrunnable-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    for (const auto& [path, reason] : {std::pair{dir / "missing", std::string("No such file or directory")},
                                       std::pair{dir / "not-executable", std::string("Permission denied")}}) {
        SCOPED_TRACE(path.string());
        Proxy proxy({.env = {{"ZELKO_ELECTRON_PATH", path.string()}}});
        ASSERT_TRUE(proxy.wait_listening());
        for (int i = 0; i < 3; ++i) {
            WsClient client;
            ASSERT_TRUE(client.connect(proxy.port(), "client-" + std::to_string(i)));
            ASSERT_TRUE(client.send_json(initialize_request(1, client_info("s"))));
            EXPECT_TRUE(client.wait_closed(10s));
        }
        ASSERT_TRUE(proxy.wait_for_count("client error: spawning instance", 3)) << proxy.output();
        EXPECT_EQ(proxy.count(reason), 3u) << proxy.output();
        EXPECT_EQ(zombie_children(proxy.pid()), 0u);
        EXPECT_TRUE(proxy.running());
    }
    std::filesystem::remove_all(dir);
}

TEST(ProxyHandshake, FailuresEndTheSetUpAndKillTheChild) {
    struct Case {
        std::string mode;
        std::string cause;
    };
    // The bound counts from the start of the server, so it leaves a slow (sanitizer) build the time
    // to start one.
    Proxy proxy({.env = {{"ZELKO_HANDSHAKE_TIMEOUT_SECS", "5"}}});
    ASSERT_TRUE(proxy.wait_listening());
    int n = 0;
    std::map<std::string, std::size_t> seen;
    for (const auto& c : std::vector<Case>{
             {"error", "first server message was not initialize response"},
             {"request-first", "first server message was not initialize response"},
             {"wrong-id", "first server message was not initialize response"},
             {"numeric-id", "first server message was not initialize response"},
             {"exit", "stream ended"},
             {"no-capabilities", "parse initialize response result"},
             {"hang", "the server did not answer the initialize request within 5 seconds"},
         }) {
        SCOPED_TRACE(c.mode);
        std::string id = "client-" + std::to_string(++n);
        WsClient client;
        ASSERT_TRUE(client.connect(proxy.port(), id));
        ASSERT_TRUE(client.send_json(initialize_request(1, client_info("s"), with_mode(c.mode))));
        EXPECT_TRUE(client.wait_closed(10s)) << proxy.output();
        std::string report = "client error: spawning instance\n\nCaused by:\n    0: server handshake\n";
        ASSERT_TRUE(proxy.wait_for_count(report, static_cast<std::size_t>(n))) << proxy.output();
        // This case's own cause, not one an earlier case left in the output.
        EXPECT_TRUE(proxy.wait_for_count(report + "    1: " + c.cause, ++seen[c.cause])) << proxy.output();
        auto pid = last_spawned_pid(proxy);
        ASSERT_TRUE(pid);
        EXPECT_TRUE(process_ended(*pid));
        // Nothing was registered: the next client of the same key starts a new server.
        EXPECT_TRUE(proxy.wait_for_count("stderr closed", static_cast<std::size_t>(n))) << proxy.output();
    }
    // Notifications before the answer are skipped.
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port(), std::string("chatty")));
    ASSERT_TRUE(client.send_json(initialize_request(1, client_info("s"), with_mode("notify-first"))));
    auto answer = client.recv_response(1);
    ASSERT_TRUE(answer) << proxy.output();
    EXPECT_TRUE(answer->contains("result"));
    EXPECT_TRUE(proxy.wait_for_count("Received notification: ", 2));
}

TEST(ProxyHandshake, ASilentServerHoldsOtherClientsOnlyUntilTheBound) {
    Proxy proxy({.env = {{"ZELKO_HANDSHAKE_TIMEOUT_SECS", "2"}}});
    ASSERT_TRUE(proxy.wait_listening());
    WsClient silent, other;
    ASSERT_TRUE(silent.connect(proxy.port(), std::string("silent")));
    ASSERT_TRUE(silent.send_json(initialize_request(1, client_info("s"), with_mode("hang"))));
    ASSERT_TRUE(proxy.wait_for_log("send initialize request"));
    auto hung_pid = last_spawned_pid(proxy);
    ASSERT_TRUE(hung_pid);

    // Another key waits for the instance map, then is served once the bound has passed.
    ASSERT_TRUE(other.connect(proxy.port(), std::string("other")));
    auto answer = other.initialize("s", {}, 20s);
    ASSERT_TRUE(answer) << proxy.output();
    EXPECT_EQ(answer->at("result").at("serverAlreayExist"), false);
    EXPECT_TRUE(other.call("code/x"));

    EXPECT_TRUE(silent.wait_closed());
    EXPECT_TRUE(proxy.wait_for_log(
        "server handshake\n    1: the server did not answer the initialize request within 2 seconds"))
        << proxy.output();
    EXPECT_TRUE(process_ended(*hung_pid));

    // The silent key got nothing registered: a new connection starts a new server.
    WsClient again;
    ASSERT_TRUE(again.connect(proxy.port(), std::string("silent")));
    auto second = again.initialize("s");
    ASSERT_TRUE(second) << proxy.output();
    EXPECT_EQ(second->at("result").at("serverAlreayExist"), false);
}

// A server that reads nothing of an initialize request larger than its pipe holds, and leaves a
// process of its own holding its pipes: the bound still ends the handshake, which was waiting on
// its write.
TEST(ProxyHandshake, TheBoundEndsAHandshakeStuckInItsWrite) {
    Proxy proxy({.env = {{"ZELKO_HANDSHAKE_TIMEOUT_SECS", "1"}, {"STANDIN_DEAF", "1"}}});
    ASSERT_TRUE(proxy.wait_listening());
    json::array folders;
    for (int i = 0; i < 2000; ++i) {
        folders.emplace_back(json::object{{"uri", "file:///workspace/folder-" + std::to_string(i)},
                                          {"name", "folder-" + std::to_string(i)}});
    }
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port(), std::string("deaf")));
    ASSERT_TRUE(client.send_json(initialize_request(1, client_info("s"), json::object{{"workspaceFolders", folders}})));
    // The whole line: one read of the output can end inside the helper's id.
    auto helper_line = proxy.wait_for_line("standin deaf helper ");
    ASSERT_TRUE(helper_line) << proxy.output();
    std::optional<int> helper;
    {
        std::smatch m;
        static const std::regex pid_text(R"(standin deaf helper (\d+))");
        if (std::regex_search(*helper_line, m, pid_text)) helper = std::stoi(m[1]);
    }
    EXPECT_TRUE(client.wait_closed(10s));
    EXPECT_TRUE(proxy.wait_for_log("the server did not answer the initialize request within 1 seconds"))
        << proxy.output();
    if (helper) ::kill(*helper, SIGKILL);
}

// Clients of a key that come while its server is starting wait for it, and are then served by it
// like the first (each on its own thread at first, moved to the server's).
TEST(ProxyHandshake, ClientsThatCameDuringTheStartShareTheServer) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient first;
    ASSERT_TRUE(first.connect(proxy.port(), std::string("same")));
    ASSERT_TRUE(first.send_json(initialize_request(1, client_info("s"), with_mode("slow"))));
    ASSERT_TRUE(proxy.wait_for_log("send initialize request"));
    std::vector<std::unique_ptr<WsClient>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(others.back()->connect(proxy.port(), std::string("same")));
        ASSERT_TRUE(others.back()->send_json(initialize_request(1, client_info("s"))));
    }
    auto answer = first.recv_response(1);
    ASSERT_TRUE(answer) << proxy.output();
    EXPECT_EQ(answer->at("result").at("serverAlreayExist"), false);
    for (auto& other : others) {
        auto shared = other->recv_response(1);
        ASSERT_TRUE(shared) << proxy.output();
        EXPECT_TRUE(shared->contains("result")) << proxy.output();
        EXPECT_TRUE(other->call("code/x")) << proxy.output();
    }
    EXPECT_TRUE(first.call("code/x"));
    EXPECT_EQ(proxy.count("spawning ai completion server"), 1u);
}

// A client that leaves while its key's server is starting starts no server of its own when that
// start fails: whether it had sent more after its initialize or not.
TEST(ProxyHandshake, AClientThatLeftWhileWaitingStartsNoServer) {
    for (bool sent_more : {false, true}) {
        SCOPED_TRACE(sent_more);
        Proxy proxy({.env = {{"ZELKO_HANDSHAKE_TIMEOUT_SECS", "2"}}});
        ASSERT_TRUE(proxy.wait_listening());
        WsClient first;
        ASSERT_TRUE(first.connect(proxy.port(), std::string("same")));
        ASSERT_TRUE(first.send_json(initialize_request(1, client_info("s"), with_mode("hang"))));
        ASSERT_TRUE(proxy.wait_for_log("send initialize request"));
        {
            WsClient second;
            ASSERT_TRUE(second.connect(proxy.port(), std::string("same")));
            ASSERT_TRUE(second.send_json(initialize_request(1, client_info("s"))));
            ASSERT_TRUE(proxy.wait_for_count("instance key: same", 2)) << proxy.output();
            // Unread when it leaves: the leaving stands behind it.
            if (sent_more) {
                ASSERT_TRUE(second.send_json(request(2, "code/x", json::object{})));
            }
        }  // gone while the first start goes on
        EXPECT_TRUE(proxy.wait_for_log("client left while its server was starting")) << proxy.output();
        EXPECT_TRUE(proxy.wait_for_log("the server did not answer the initialize request within 2 seconds"));
        EXPECT_EQ(proxy.count("spawning ai completion server"), 1u) << proxy.output();
    }
}

TEST(ProxyInstances, IdleInstanceIsRetiredAndTheNextClientGetsANewServer) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    std::int64_t first_pid = 0;
    {
        WsClient client;
        ASSERT_TRUE(client.connect(proxy.port()));
        auto init = client.initialize("s");
        ASSERT_TRUE(init);
        first_pid = init->at("result").at("capabilities").at("standin").at("pid").as_int64();
        ASSERT_TRUE(client.close());
    }
    ASSERT_TRUE(proxy.wait_for_log("instance timed out", 15s)) << proxy.output();
    ASSERT_TRUE(proxy.wait_for_log("child exited", 5s));
    auto exited = proxy.lines_with("child exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_NE(exited[0].find("ERROR"), std::string::npos);
    EXPECT_NE(exited[0].find("child exited success=false signal=9"), std::string::npos) << exited[0];
    EXPECT_EQ(exited[0].find("code="), std::string::npos);
    auto timed_out = proxy.lines_with("instance timed out");
    EXPECT_NE(timed_out[0].find("pid=" + std::to_string(first_pid) + " id=\"test-client\" idle="), std::string::npos)
        << timed_out[0];
    EXPECT_TRUE(process_ended(static_cast<int>(first_pid)));

    WsClient next;
    ASSERT_TRUE(next.connect(proxy.port()));
    auto init = next.initialize("s");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->at("result").at("serverAlreayExist"), false);
    EXPECT_NE(init->at("result").at("capabilities").at("standin").at("pid").as_int64(), first_pid);
}

// A process the server started in the background inherits its pipes; once the server has exited,
// the instance is let go all the same rather than when that process ends.
TEST(ProxyInstances, AProcessTheServerStartedDoesNotKeepTheEndedInstance) {
    const auto dir = std::filesystem::temp_directory_path() / ("tl-helper-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto script = dir / "server";
    std::ofstream(script) << "#!/bin/sh\nsleep 30 &\necho $! > \"" << (dir / "helper.pid").string()
                          << "\"\nexec \"" TL_STANDIN_BIN "\" \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    {
        Proxy proxy({.env = {{"ZELKO_ELECTRON_PATH", script.string()}}});
        ASSERT_TRUE(proxy.wait_listening());
        WsClient client;
        ASSERT_TRUE(client.connect(proxy.port()));
        ASSERT_TRUE(client.initialize("s"));
        // What the server writes last is still read.
        ASSERT_TRUE(server_stderr(client, "last words"));
        ASSERT_TRUE(server_exit(client, 0));
        ASSERT_TRUE(proxy.wait_for_log("child exited")) << proxy.output();
        // The client is closed with its server, and its loop lets the instance go.
        EXPECT_TRUE(client.wait_closed(5s));
        EXPECT_TRUE(proxy.wait_for_log("instance dropped", 5s)) << proxy.output();
        EXPECT_TRUE(proxy.wait_for_log("stdin closed", 5s)) << proxy.output();
        EXPECT_TRUE(proxy.wait_for_log("stderr closed", 5s)) << proxy.output();
        EXPECT_EQ(proxy.count("line=last words"), 1u) << proxy.output();
        EXPECT_EQ(proxy.count("error reading from stderr"), 0u) << proxy.output();
        EXPECT_EQ(proxy.count("error writing to stdin"), 0u) << proxy.output();
        EXPECT_EQ(proxy.count("reading message"), 0u) << proxy.output();
    }
    // The background processes are this test's own to end.
    auto end_helper = [&] {
        std::ifstream pid_file(dir / "helper.pid");
        int helper = 0;
        if (pid_file >> helper && helper > 0) ::kill(helper, SIGKILL);
    };
    end_helper();
    {
        // A server whose handshake fails is ended at once; its standard error, which the
        // background process holds too, is closed all the same.
        Proxy proxy({.env = {{"ZELKO_ELECTRON_PATH", script.string()}, {"STANDIN_MODE", "error"}}});
        ASSERT_TRUE(proxy.wait_listening());
        WsClient client;
        ASSERT_TRUE(client.connect(proxy.port()));
        EXPECT_FALSE(client.initialize("s"));
        EXPECT_TRUE(proxy.wait_for_log("stderr closed", 5s)) << proxy.output();
        EXPECT_EQ(proxy.count("error reading from stderr"), 0u) << proxy.output();
    }
    end_helper();
    std::filesystem::remove_all(dir);
}

TEST(ProxyInstances, AServerThatExitsIsRemovedAtOnce) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port()));
    ASSERT_TRUE(client.initialize("s"));
    ASSERT_TRUE(server_exit(client, 1));
    ASSERT_TRUE(proxy.wait_for_log("child exited"));
    auto exited = proxy.lines_with("child exited");
    EXPECT_NE(exited[0].find("child exited success=false code=1"), std::string::npos) << exited[0];
    EXPECT_EQ(exited[0].find("signal="), std::string::npos);
    EXPECT_EQ(proxy.count("instance timed out"), 0u);

    WsClient next;
    ASSERT_TRUE(next.connect(proxy.port()));
    auto init = next.initialize("s");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->at("result").at("serverAlreayExist"), false);
}

TEST(ProxyClients, AClientThatStopsReadingIsCutOffAndTheOthersGoOn) {
    Proxy proxy({.env = {{"ZELKO_CLIENT_WRITE_TIMEOUT_SECS", "2"}}});
    ASSERT_TRUE(proxy.wait_listening());
    WsClient stuck, live;
    ASSERT_TRUE(stuck.connect(proxy.port()));
    ASSERT_TRUE(stuck.initialize("s"));
    // Registered (its loop answers) before it stops reading.
    ASSERT_TRUE(stuck.send_json(notification("$/ping")));
    ASSERT_TRUE(stuck.recv_until([](const json::object& m) { return m.contains("method"); }));
    ASSERT_TRUE(live.connect(proxy.port()));
    ASSERT_TRUE(live.initialize("s"));

    // Far more than the socket buffers hold: the stuck client's writes block.
    constexpr int count = 300;
    ASSERT_TRUE(live.send_json(notification(
        "test/emitMany", json::object{{"method", "bulk"}, {"count", count}, {"size", 128 * 1024}})));
    int next = 0;
    while (next < count) {
        auto m = live.recv_until([](const json::object& o) { return o.contains("method"); }, 20s);
        ASSERT_TRUE(m) << "after " << next << " notifications\n" << proxy.output();
        ASSERT_EQ(m->at("params").at("index"), next);
        ++next;
    }
    EXPECT_TRUE(live.call("code/x"));
    ASSERT_TRUE(proxy.wait_for_log("error writing client input: ")) << proxy.output();
    EXPECT_TRUE(stuck.wait_closed(20s));
    EXPECT_TRUE(proxy.wait_for_log("cleaning up client"));
}

}  // namespace
}  // namespace tl::itest
