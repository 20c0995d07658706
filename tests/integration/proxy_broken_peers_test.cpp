// Peers that misbehave: clients that never initialise or leave while their loop waits, commands
// that write without end, servers that stop reading, or whose output or input ends.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>

#include "harness.hpp"

namespace tl::itest {
namespace {

std::string port_span(const WsClient& client) { return "client{port=" + std::to_string(client.local_port()) + "}"; }

TEST(ProxyLocalRequests, CommandOutputPastTheBoundKillsTheProgram) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port()));
    ASSERT_TRUE(client.initialize("s"));
    constexpr std::size_t bound = 16 * 1024 * 1024;
    struct Case {
        json::array arguments;
        std::size_t stdout_size, stderr_size;
    };
    // Each stream is bounded on its own; the first program writes endlessly on its standard output,
    // the second on its standard error.
    for (const Case& c : {Case{{"-c", "exec yes"}, bound, 0}, Case{{"-c", "exec yes >&2"}, 0, bound}}) {
        auto answer = client.call("process/exec", json::object{{"command", "sh"}, {"arguments", c.arguments}}, 60s);
        ASSERT_TRUE(answer) << c.arguments;
        const auto& result = answer->at("result").as_object();
        EXPECT_TRUE(result.at("error").is_null()) << c.arguments;
        EXPECT_EQ(result.at("stdout").as_string().size(), c.stdout_size) << c.arguments;
        EXPECT_EQ(result.at("stderr").as_string().size(), c.stderr_size) << c.arguments;
        EXPECT_TRUE(result.at(c.stdout_size ? "stdout" : "stderr").as_string().starts_with("y\ny\n"));
    }
    // The loop goes on as before.
    auto echo = client.call("process/exec", json::object{{"command", "echo"}, {"arguments", json::array{"hi"}}});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->at("result"), json::parse(R"({"stdout":"hi\n","stderr":"","error":0})"));
}

// A command runs to its end whatever the client does meanwhile, even when the client leaves right
// after sending it: the loop then ends once the command has.
TEST(ProxyLocalRequests, ClientLeavingWhileItsCommandRunsLetsTheCommandFinish) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port()));
    ASSERT_TRUE(client.initialize("s"));
    const std::string span = port_span(client);
    const auto done = proxy.cwd() / "command.done";
    ASSERT_TRUE(client.send_json(request(
        1, "process/exec",
        json::object{{"command", "sh"}, {"arguments", json::array{"-c", "sleep 0.5; touch command.done"}}})));
    // What the client sent behind the command is still handled once the command has ended.
    ASSERT_TRUE(client.send_json(json::object{{"jsonrpc", "2.0"}, {"method", "n/after"}, {"params", json::object{}}}));
    {
        WsClient staying;
        ASSERT_TRUE(staying.connect(proxy.port()));
        ASSERT_TRUE(staying.initialize("s"));
        ASSERT_TRUE(client.close());

        const std::string cleanup = span + ": tessaloom_proxy::tessaloom_server::instance: cleaning up client";
        ASSERT_TRUE(proxy.wait_for_log(cleanup)) << proxy.output();
        EXPECT_TRUE(std::filesystem::exists(done)) << proxy.output();
        auto received = server_received(staying);
        ASSERT_TRUE(received);
        std::size_t after = 0;
        for (const auto& m : *received) after += m.as_object().contains("method") && m.at("method") == "n/after";
        EXPECT_EQ(after, 1u) << proxy.output();
    }
    // Clientless now, the instance is retired as usual.
    EXPECT_TRUE(proxy.wait_for_log("instance timed out")) << proxy.output();
}

// A server that stops reading its input fills its queue; a client whose message waits for room
// must still be able to leave: what it sent gets the send bound to go through, is then dropped with
// a warning, and the instance is retired. Large messages, more small ones
// than the proxy reads ahead of a waiting message, and large ones until even TCP holds them back
// (a client whose sends are stuck can only reset the connection: its goodbye would wait behind
// them): the client's leaving is seen each way.
TEST(ProxyClients, AClientWaitingOnAServerThatStoppedReadingCanLeave) {
    struct Case {
        int count;
        std::size_t pad;
        // Sends until a send stalls, at most `count`, and then resets the connection.
        bool until_stalled = false;
    };
    for (const Case& c : {Case{100, 128 * 1024}, Case{3000, 100}, Case{600, 128 * 1024, true}}) {
        SCOPED_TRACE(c.count);
        // What the client sent before it left is given the send bound to get through.
        ProxyOptions options;
        options.env = {{"ZELKO_SERVER_SEND_TIMEOUT_SECS", "2"}};
        Proxy proxy(options);
        ASSERT_TRUE(proxy.wait_listening());
        std::string span;
        {
            WsClient client;
            ASSERT_TRUE(client.connect(proxy.port()));
            ASSERT_TRUE(client.initialize("s"));
            ASSERT_TRUE(server_pause_input(client, proxy.cwd() / "never"));
            // Far more than the pipe and the server queue hold.
            const std::string pad(c.pad, 'p');
            span = port_span(client);
            if (c.until_stalled) client.reset_on_close();  // a stalled send gives the connection up
            bool stalled = false;
            for (int i = 0; i < c.count && !stalled; ++i) {
                bool sent = client.send_json(request(100 + i, "code/fill", json::object{{"pad", pad}}), 2s);
                if (c.until_stalled) {
                    stalled = !sent;
                } else {
                    ASSERT_TRUE(sent) << i;
                }
            }
            ASSERT_EQ(stalled, c.until_stalled);
            // The proxy may not read as far as the close frame: the client then gives up on the
            // closing handshake and drops the connection.
            if (!stalled) (void)client.close(1s);
        }
        EXPECT_TRUE(proxy.wait_for_log("server is not reading its input, message dropped", 20s));
        EXPECT_TRUE(
            proxy.wait_for_log(span + ": tessaloom_proxy::tessaloom_server::instance: cleaning up client", 20s));
        EXPECT_TRUE(proxy.wait_for_log("instance timed out", 20s));
        EXPECT_TRUE(proxy.wait_for_log("child exited success=false signal=9", 20s));
        // Writing to the killed server's input failed with a broken pipe; the service goes on.
        EXPECT_TRUE(proxy.running());
    }
}

// What a client sends while its server does not read waits in the proxy, past the messages it
// decodes ahead as plain bytes; once the server reads again, all of it goes on, in order.
TEST(ProxyClients, MessagesThatWaitedForAStalledServerGoOnInOrder) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port()));
    ASSERT_TRUE(client.initialize("s"));
    const auto gate = proxy.cwd() / "gate";
    ASSERT_TRUE(server_pause_input(client, gate));
    constexpr int kCount = 1500;  // more than the pipe, the server queue and the read-ahead hold
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(client.send_json(request(1000 + i, "code/n", json::object{{"i", i}}))) << i;
    }
    // Time for the proxy to take the rest as plain bytes.
    std::this_thread::sleep_for(1s);
    std::ofstream(gate).put('\n');
    for (int i = 0; i < kCount; ++i) {
        auto m = client.recv_json();
        ASSERT_TRUE(m) << i << "\n" << proxy.output();
        ASSERT_EQ(m->at("id"), 1000 + i);
        ASSERT_EQ(m->at("result").at("echo").at("i"), i);
    }
}

// A client that leaves while its messages wait for a server that has only fallen behind: all it
// sent before it left reaches the server, in order, once the server reads again.
TEST(ProxyClients, WhatALeavingClientSentStillReachesASlowServer) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient leaving;
    ASSERT_TRUE(leaving.connect(proxy.port()));
    auto first = leaving.initialize("s");
    ASSERT_TRUE(first);
    const auto gate = proxy.cwd() / "gate";
    ASSERT_TRUE(server_pause_input(leaving, gate));
    constexpr int kCount = 3000;  // more than the pipe, the server queue and the read-ahead hold
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(leaving.send_json(notification("n/i", json::object{{"i", i}}))) << i;
    }
    // Time for the proxy to take the rest as plain bytes; then the client goes. The proxy does not
    // read as far as its close frame, so the client gives up on the closing handshake.
    std::this_thread::sleep_for(1s);
    (void)leaving.close(1s);
    std::this_thread::sleep_for(500ms);
    std::ofstream(gate).put('\n');

    WsClient staying;
    ASSERT_TRUE(staying.connect(proxy.port()));
    auto second = staying.initialize("s");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->at("result").at("capabilities").at("standin").at("pid"),
              first->at("result").at("capabilities").at("standin").at("pid"));
    std::vector<std::int64_t> got;
    for (int attempt = 0; attempt < 50 && got.size() < kCount; ++attempt) {
        auto received = server_received(staying);
        ASSERT_TRUE(received);
        got.clear();
        for (const auto& m : *received) {
            const auto& o = m.as_object();
            if (o.contains("method") && o.at("method") == "n/i") got.push_back(o.at("params").at("i").as_int64());
        }
        if (got.size() < kCount) std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount)) << proxy.output();
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
    EXPECT_EQ(proxy.count("message dropped"), 0u);
}

// Connects `client` and initialises it: the pid of the server it got.
std::optional<std::int64_t> connect_and_initialize(const Proxy& proxy, WsClient& client) {
    if (!client.connect(proxy.port())) return std::nullopt;
    auto answer = client.initialize("s");
    if (!answer) return std::nullopt;
    return answer->at("result").at("capabilities").at("standin").at("pid").as_int64();
}

// A server whose output ends (it closed its standard output, or it exited) can answer nothing
// more: its clients are closed the orderly way, and a client that connects again gets a new server.
TEST(ProxyInstances, ClientsOfAServerWhoseOutputEndedAreClosed) {
    for (std::string_view how : {"test/closeStdout", "test/exit"}) {
        Proxy proxy;
        ASSERT_TRUE(proxy.wait_listening());
        WsClient client;
        auto first_pid = connect_and_initialize(proxy, client);
        ASSERT_TRUE(first_pid);
        ASSERT_TRUE(client.send_json(notification(how, json::object{{"code", 0}})));
        EXPECT_TRUE(client.wait_closed()) << how;
        EXPECT_EQ(client.close_code(), 1000) << how << ": " << client.error();
        EXPECT_TRUE(proxy.wait_for_log("instance{pid=" + std::to_string(*first_pid) +
                                       "}: tessaloom_proxy::tessaloom_server::instance: server output ended, closing clients"))
            << how << "\n" << proxy.output();

        WsClient again;
        auto next_pid = connect_and_initialize(proxy, again);
        ASSERT_TRUE(next_pid) << how;
        EXPECT_NE(*next_pid, *first_pid) << how;
        EXPECT_TRUE(again.call("code/x")) << how;
    }
}

// A server that closes its input but runs on can take no more requests: it is ended, its clients
// are closed, and a client that connects again gets a new server.
// Every line of the server's standard error is logged, trailing blanks cut, an over-long one in
// pieces; a line that is not UTF-8 is reported as a read error, and the lines after it are still
// logged.
TEST(ProxyInstances, ServerStandardErrorIsLoggedLineByLine) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(connect_and_initialize(proxy, client));
    ASSERT_TRUE(server_stderr(client, "first line \t\u3000\u00a0"));
    ASSERT_TRUE(client.send_json(notification("test/stderr", json::object{{"hex", "626164ff0a"}})));
    // Longer than the proxy logs at once, and made of three-byte characters that its pieces must
    // not cut in two.
    std::string long_line;
    for (int i = 0; i < 400000; ++i) long_line += "\u4e2d";
    ASSERT_TRUE(server_stderr(client, long_line));
    ASSERT_TRUE(server_stderr(client, "after it"));
    ASSERT_TRUE(proxy.wait_for_log("stderr line=after it")) << proxy.output();
    EXPECT_EQ(proxy.count("stderr line=\u4e2d\u4e2d\u4e2d"), 2u);
    EXPECT_EQ(proxy.count("stderr line=first line\n"), 1u) << proxy.output();
    EXPECT_EQ(proxy.count("error reading from stderr err=Custom { kind: InvalidData, error: \"stream did not contain "
                          "valid UTF-8\" }"),
              1u)
        << proxy.output();
}

TEST(ProxyInstances, AServerWhoseInputClosedIsEnded) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    auto first_pid = connect_and_initialize(proxy, client);
    ASSERT_TRUE(first_pid);
    ASSERT_TRUE(client.send_json(notification("test/closeStdin", json::object{})));
    // Writes that reach the pipe before the server has closed it still succeed: the client goes on
    // sending until one fails.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        if (!client.send_json(request(10 + i, "code/x", json::object{}))) break;
        closed = client.wait_closed(100ms);
    }
    EXPECT_TRUE(closed || client.wait_closed()) << proxy.output();
    EXPECT_TRUE(proxy.wait_for_log("child exited success=false signal=9")) << proxy.output();
    // Ended at once, not retired later as an idle instance would be.
    EXPECT_EQ(proxy.count("instance timed out"), 0u) << proxy.output();

    WsClient again;
    auto next_pid = connect_and_initialize(proxy, again);
    ASSERT_TRUE(next_pid) << proxy.output();
    EXPECT_NE(*next_pid, *first_pid);
    EXPECT_TRUE(again.call("code/x"));
}

// A connection that never completes its upgrade, or never sends its first message, is closed
// after the bound instead of holding a descriptor for ever.
TEST(ProxyClients, ConnectionsThatDoNotInitialiseAreClosedAfterTheBound) {
    Proxy proxy({.env = {{"ZELKO_CLIENT_HANDSHAKE_TIMEOUT_SECS", "1"}}});
    ASSERT_TRUE(proxy.wait_listening());

    WsClient half;
    ASSERT_TRUE(half.connect_tcp(proxy.port()));
    ASSERT_TRUE(half.send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"));
    EXPECT_TRUE(half.wait_closed(20s));
    EXPECT_TRUE(proxy.wait_for_log(port_span(half) +
                                   ": tessaloom_proxy::tessaloom_server_client::client: no upgrade request within the "
                                   "time-out, connection closed"))
        << proxy.output();

    WsClient silent;
    ASSERT_TRUE(silent.connect(proxy.port()));
    EXPECT_TRUE(silent.wait_closed(20s));
    EXPECT_TRUE(proxy.wait_for_log(port_span(silent) +
                                   ": tessaloom_proxy::tessaloom_server_client::client: no initialize request within "
                                   "the time-out, connection closed"))
        << proxy.output();
    EXPECT_EQ(proxy.count("client error"), 0u);

    // A client that initialises in time is served as before.
    WsClient fine;
    ASSERT_TRUE(fine.connect(proxy.port()));
    ASSERT_TRUE(fine.initialize("s"));
    EXPECT_TRUE(fine.call("code/x"));
}

TEST(StartupAccept, SoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ProxyOptions options;
    options.max_open_files = small_descriptor_limit();
    if (own.rlim_max <= *options.max_open_files || own.rlim_max == RLIM_INFINITY) {
        GTEST_SKIP() << "no room above a soft limit of " << *options.max_open_files;
    }
    options.max_open_files_hard = own.rlim_max;
    Proxy proxy(options);
    ASSERT_TRUE(proxy.wait_listening()) << proxy.output();
    std::ifstream limits("/proc/" + std::to_string(proxy.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::uint64_t soft = 0, hard = 0;
    fields >> soft >> hard;
    EXPECT_EQ(soft, own.rlim_max) << line;
    EXPECT_EQ(hard, own.rlim_max) << line;
}

}  // namespace
}  // namespace tl::itest
