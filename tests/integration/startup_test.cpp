// Start-up, command line, logging and shutdown of the real tessaloom-proxy binary.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace tl::itest {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

std::string args_line(std::uint16_t port, std::string_view mode = "[Multiplex]",
                      std::string_view folder = "None", int gc = 10, int timeout = 300) {
    return "tessaloom-proxy cli args: TessaloomArgs { mode: " + std::string(mode) +
           ", workspace_folder: " + std::string(folder) + ", port: " + std::to_string(port) +
           ", gc_interval: " + std::to_string(gc) + ", instance_timeout: " + std::to_string(timeout) + " }";
}

// A listening socket on 127.0.0.1 that the test holds, to make the proxy's bind fail.
class Occupied {
public:
    Occupied() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Occupied() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(StartupCommandLine, HelpAndVersionPrintToStdoutAndExitZero) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{{"--help"}, "--port"},
                                           {{"-h"}, "--instance-timeout"},
                                           {{"--version"}, "0.1.0"},
                                           {{"-V"}, "0.1.0"}}) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_proxy(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(StartupCommandLine, BadCommandLineExitsWithStatusTwoAndTheParserError) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string in_error;  // a piece of the parser's message
    };
    for (const auto& c : std::vector<Case>{
             {{"--mode", "Multiplex"}, {}, "Multiplex"},
             {{"--port", "4294967296"}, {}, "4294967296"},
             {{"--port", "-1"}, {}, "-1"},
             {{"--gc-interval", "soon"}, {}, "soon"},
             {{"--no-such-option"}, {}, "--no-such-option"},
             {{"--port"}, {}, "--port"},
             {{}, {{"PORT", "twelve"}}, "twelve"},
             {{}, {{"MODE", "shared"}}, "shared"},
         }) {
        SCOPED_TRACE(c.in_error);
        auto r = run_proxy(c.args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.in_error), std::string::npos) << r.err;
        // Nothing of the service started: no listener, no shutdown line.
        EXPECT_EQ(r.out.find("shutdown"), std::string::npos) << r.out;
    }
}

TEST(StartupCommandLine, ArgumentsAreLoggedAtDebug) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string mode, folder;
        int gc, timeout;
    };
    for (const auto& c : std::vector<Case>{
             {{}, {}, "[Multiplex]", "None", 10, 300},
             {{"--mode", "dedicated", "-m", "multiplex"}, {}, "[Dedicated, Multiplex]", "None", 10, 300},
             {{"-w", "/srv/work \"x\"", "--gc-interval", "60", "--instance-timeout", "600"},
              {},
              "[Multiplex]",
              R"(Some("/srv/work \"x\""))",
              60,
              600},
             {{}, {{"MODE", "dedicated"}, {"GC_INTERVAL", "7"}, {"INSTANCE_TIMEOUT", "8"}},
              "[Dedicated]", "None", 7, 8},
         }) {
        ProxyOptions options;
        options.args = c.args;
        options.env = c.env;
        Proxy proxy(options);
        auto expected = args_line(proxy.port(), c.mode, c.folder, c.gc, c.timeout);
        SCOPED_TRACE(expected);
        ASSERT_TRUE(proxy.wait_for_log("tessaloom-proxy cli args: "));
        EXPECT_TRUE(proxy.wait_for_log(expected, 2s)) << proxy.output();
        EXPECT_EQ(proxy.lines_with("cli args").size(), 1u);
        EXPECT_NE(proxy.lines_with("cli args")[0].find("DEBUG tessaloom_proxy: "), std::string::npos);
    }
}

TEST(StartupListener, PortComesFromOptionThenEnvironment) {
    // PORT alone.
    {
        std::uint16_t port = free_port();
        ProxyOptions options;
        options.port = port;
        options.port_arg = false;
        options.env = {{"PORT", std::to_string(port)}};
        Proxy proxy(options);
        EXPECT_TRUE(proxy.wait_listening()) << proxy.output();
        EXPECT_TRUE(proxy.wait_for_log(args_line(port))) << proxy.output();
    }
    // The option wins over PORT.
    {
        std::uint16_t env_port = free_port();
        ProxyOptions options;
        options.env = {{"PORT", std::to_string(env_port)}};
        Proxy proxy(options);
        ASSERT_NE(proxy.port(), env_port);
        EXPECT_TRUE(proxy.wait_listening()) << proxy.output();
        EXPECT_FALSE(is_listening(env_port));
        EXPECT_TRUE(proxy.wait_for_log(args_line(proxy.port()))) << proxy.output();
    }
}

TEST(StartupListener, BindFailureIsFatalAndNamesTheAddress) {
    // Port held by someone else.
    {
        Occupied taken;
        ProxyOptions options;
        options.port = taken.port();
        Proxy proxy(options);
        auto status = proxy.wait_exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_NE(proxy.output().find("Failed to bind to address: 127.0.0.1:" + std::to_string(taken.port())),
                  std::string::npos)
            << proxy.output();
        EXPECT_EQ(proxy.count("shutdown complete"), 0u);
    }
    // HOST0 set but empty: the address is ":<port>", which binds nowhere.
    {
        ProxyOptions options;
        options.env = {{"HOST0", ""}};
        Proxy proxy(options);
        auto status = proxy.wait_exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_NE(proxy.output().find("Failed to bind to address: :" + std::to_string(proxy.port())),
                  std::string::npos)
            << proxy.output();
    }
    // A port number that fits the option but not TCP.
    {
        ProxyOptions options;
        options.port_arg = false;
        options.args = {"--port", "70000"};
        Proxy proxy(options);
        auto status = proxy.wait_exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_NE(proxy.output().find("Failed to bind to address: 127.0.0.1:70000"), std::string::npos)
            << proxy.output();
    }
}

// Without descriptors for its workers' pollers the service cannot start: it says why and exits,
// rather than dying of an uncaught exception. Nothing had started that a panic report would
// tell about.
TEST(StartupRuntime, ARuntimeThatCannotBeBuiltIsAFatalErrorWithTheReason) {
    ProxyOptions options;
    options.max_open_files = 6;
    Proxy proxy(options);
    auto status = proxy.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << proxy.output();
    EXPECT_NE(proxy.output().find("Failed building the Runtime: "), std::string::npos) << proxy.output();
    EXPECT_EQ(proxy.output().find("terminate called"), std::string::npos) << proxy.output();
    EXPECT_EQ(proxy.output().find("panicked at"), std::string::npos) << proxy.output();
}

TEST(StartupListener, HostNameAndBracketedIpv6AreAccepted) {
    for (std::string host : {"localhost", "[::1]"}) {
        SCOPED_TRACE(host);
        ProxyOptions options;
        options.env = {{"HOST0", host}};
        Proxy proxy(options);
        bool listening = proxy.wait_listening();
        if (!listening && host == "[::1]" && proxy.output().find("AddrNotAvailable") != std::string::npos)
            GTEST_SKIP() << "this machine has no IPv6 loopback";
        EXPECT_TRUE(listening) << proxy.output();
    }
}

// True once the process has ended (gone, or a zombie waiting for whoever inherited it).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(StartupShutdown, CtrlCLogsTwoLinesKillsServersAndExitsZero) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening()) << proxy.output();
    // Clients do not hold up the shutdown: one with a running server, one that never upgraded.
    WsClient client, raw;
    ASSERT_TRUE(client.connect(proxy.port())) << client.error();
    auto init = client.initialize("shutdown-session");
    ASSERT_TRUE(init) << proxy.output();
    auto server_pid = static_cast<pid_t>(init->at("result").at("capabilities").at("standin").at("pid").to_number<int>());
    ASSERT_TRUE(raw.connect_tcp(proxy.port())) << raw.error();
    ASSERT_TRUE(proxy.wait_for_log("client{port=" + std::to_string(raw.local_port()) + "}"));

    proxy.interrupt();
    EXPECT_EQ(proxy.wait_exit(), 0);
    auto ctrl_c = proxy.lines_with("Received Ctrl+C, shutting down.");
    auto complete = proxy.lines_with("tessaloom erver shutdown complete.");
    ASSERT_EQ(ctrl_c.size(), 1u) << proxy.output();
    ASSERT_EQ(complete.size(), 1u) << proxy.output();
    EXPECT_NE(ctrl_c[0].find(" INFO tessaloom_proxy: Received Ctrl+C"), std::string::npos) << ctrl_c[0];
    EXPECT_NE(complete[0].find(" INFO tessaloom_proxy: tessaloom erver"), std::string::npos) << complete[0];
    EXPECT_LT(proxy.output().find("Received Ctrl+C"), proxy.output().find("shutdown complete"));

    // Both connections drop without a message; the server child does not outlive the proxy.
    auto last = client.recv(5s);
    EXPECT_FALSE(last.has_value()) << *last;
    EXPECT_FALSE(client.is_open());
    EXPECT_TRUE(raw.wait_closed(5s));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(server_pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(server_pid)) << "server pid " << server_pid;
}

// Ctrl+C in a terminal reaches the server children as well, which may end first: their ends are
// the shutdown's, so clients still see their connections drop without a message, and nothing but
// the two lines is logged. The race is the kernel's to decide, so it is run a few times.
TEST(StartupShutdown, CtrlCToTheProcessGroupTellsClientsNothing) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ProxyOptions options;
        options.own_process_group = true;
        Proxy proxy(options);
        ASSERT_TRUE(proxy.wait_listening()) << proxy.output();
        WsClient client;
        ASSERT_TRUE(client.connect(proxy.port())) << client.error();
        ASSERT_TRUE(client.initialize("group-session")) << proxy.output();

        proxy.interrupt_group();
        EXPECT_EQ(proxy.wait_exit(), 0) << proxy.output();
        EXPECT_TRUE(client.wait_closed(5s));
        EXPECT_EQ(client.close_code(), std::nullopt) << proxy.output();
        for (const char* quiet : {"server output ended", "child exited"}) {
            EXPECT_EQ(proxy.count(quiet), 0u) << proxy.output();
        }
        EXPECT_EQ(proxy.count("Received Ctrl+C, shutting down."), 1u) << proxy.output();
    }
}

TEST(StartupLogging, FilterAndColourComeFromTheEnvironment) {
    // Unset filter: INFO passes, DEBUG does not.
    {
        ProxyOptions options;
        options.env = {{"TESSALOOM_LOG", std::nullopt}};
        Proxy proxy(options);
        ASSERT_TRUE(proxy.wait_listening());
        proxy.interrupt();
        EXPECT_EQ(proxy.wait_exit(), 0);
        EXPECT_EQ(proxy.count("cli args"), 0u) << proxy.output();
        EXPECT_EQ(proxy.count("Received Ctrl+C, shutting down."), 1u) << proxy.output();
    }
    // Empty filter: no line at all.
    {
        ProxyOptions options;
        options.env = {{"TESSALOOM_LOG", ""}};
        Proxy proxy(options);
        ASSERT_TRUE(proxy.wait_listening());
        WsClient client;
        ASSERT_TRUE(client.connect_tcp(proxy.port()));
        proxy.interrupt();
        EXPECT_EQ(proxy.wait_exit(), 0);
        EXPECT_EQ(proxy.output(), "");
    }
    // A bad directive among good ones: the whole value falls back to "info".
    {
        ProxyOptions options;
        options.env = {{"TESSALOOM_LOG", "debug,tessaloom_proxy=loud"}};
        Proxy proxy(options);
        ASSERT_TRUE(proxy.wait_listening());
        proxy.interrupt();
        EXPECT_EQ(proxy.wait_exit(), 0);
        EXPECT_EQ(proxy.count("cli args"), 0u) << proxy.output();
        EXPECT_EQ(proxy.count("shutdown complete."), 1u) << proxy.output();
    }
    // Colour: on unless NO_COLOR holds something.
    for (auto [no_color, coloured] : {std::pair{"1", false}, std::pair{"", true}}) {
        SCOPED_TRACE(std::string("NO_COLOR=") + no_color);
        ProxyOptions options;
        options.env = {{"NO_COLOR", no_color}};
        Proxy proxy(options);
        ASSERT_TRUE(proxy.wait_for_log("cli args"));
        EXPECT_EQ(proxy.output().find("\x1b[") != std::string::npos, coloured) << proxy.output();
    }
}

TEST(StartupAccept, ConnectionIsLoggedInsideItsClientSpan) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient a, b;
    ASSERT_TRUE(a.connect_tcp(proxy.port())) << a.error();
    ASSERT_TRUE(b.connect_tcp(proxy.port())) << b.error();
    for (auto* c : {&a, &b}) {
        std::string line = "client{port=" + std::to_string(c->local_port()) + "}: tessaloom_proxy: client connected";
        EXPECT_TRUE(proxy.wait_for_log(line)) << proxy.output();
        EXPECT_NE(proxy.lines_with(line).at(0).find(" INFO "), std::string::npos);
    }
}

TEST(StartupAccept, ListenerSurvivesRunningOutOfDescriptors) {
    // The runtime itself holds a few descriptors per worker thread; the limit leaves room for
    // them and for some connections, not for all of the connections below.
    ProxyOptions options;
    options.max_open_files = small_descriptor_limit();
    Proxy proxy(options);
    ASSERT_TRUE(proxy.wait_listening()) << proxy.output();

    // Each accepted connection waits for its upgrade request and so holds a descriptor; more
    // connections than the limit leave the accept call with nothing to give.
    std::vector<std::unique_ptr<WsClient>> idle;
    for (std::uint64_t i = 0; i < *options.max_open_files + 32; ++i) {
        idle.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(idle.back()->connect_tcp(proxy.port())) << i << ": " << idle.back()->error();
    }
    EXPECT_TRUE(proxy.wait_for_log(" WARN tessaloom_proxy: listener error ")) << proxy.output();
    idle.clear();

    // Descriptors come back; the service goes on accepting.
    ASSERT_TRUE(proxy.running()) << proxy.output();
    WsClient fresh;
    ASSERT_TRUE(fresh.connect_tcp(proxy.port())) << fresh.error();
    std::string line = "client{port=" + std::to_string(fresh.local_port()) + "}: tessaloom_proxy: client connected";
    EXPECT_TRUE(proxy.wait_for_log(line)) << proxy.output();
    EXPECT_TRUE(proxy.running());
    EXPECT_EQ(proxy.count("shutdown complete"), 0u);
}

}  // namespace
}  // namespace tl::itest
