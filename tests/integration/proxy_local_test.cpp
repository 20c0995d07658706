// Requests the proxy answers itself ("process/exec", "os/device_info") and the rewriting of URIs
// for a server shared by several users.

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace tl::itest {
namespace {

TEST(ProxyLocalRequests, ProcessExecRunsTheCommandAndAnswersWithItsOutput) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port()));
    ASSERT_TRUE(client.initialize("s"));

    auto ok = client.call("process/exec", json::object{{"command", "echo"}, {"arguments", json::array{"hi"}}});
    ASSERT_TRUE(ok) << proxy.output();
    EXPECT_EQ(ok->at("result"), json::parse(R"({"stdout":"hi\n","stderr":"","error":0})"));
    EXPECT_TRUE(proxy.wait_for_log("Output: hi\n\n"));
    EXPECT_TRUE(proxy.wait_for_log("cwd: " + proxy.cwd().string() + "\n"));
    EXPECT_TRUE(proxy.wait_for_log("client sent process/exec, sending a response with exec result"));

    auto failed = client.call("process/exec", json::object{{"command", "sh"},
                                                           {"arguments", json::array{"-c", "echo bad >&2; exit 3"}},
                                                           {"cwd", "/"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->at("result"), json::parse(R"({"stdout":"","stderr":"bad\n","error":3})"));
    ASSERT_TRUE(proxy.wait_for_log("Error: bad\n\n"));
    EXPECT_NE(proxy.stderr_text().find("Error: bad\n\n"), std::string::npos);

    auto missing = client.call("process/exec", json::object{{"command", "no-such-program-here"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->at("result").at("stdout"), "");
    EXPECT_TRUE(missing->at("result").at("stderr").as_string().starts_with("Failed to execute command: "));
    EXPECT_TRUE(missing->at("result").at("error").is_null());

    // An argument holding a NUL cannot be passed: the command is not started with it cut short.
    auto nul = client.call("process/exec", json::object{{"command", "echo"}, {"arguments", json::array{json::string(std::string_view("x\0y", 3))}}});
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->at("result"),
              json::parse(R"j({"stdout":"","stderr":"Failed to execute command: Invalid argument (os error 22)",)j"
                          R"j("error":null})j"));

    for (json::value params : {json::value(5), json::value(json::object{{"arguments", json::array{}}})}) {
        auto bad = client.call("process/exec", params);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->at("result"), json::parse(R"({"stdout":null,"stderr":"parse params error","error":1})"));
    }
    EXPECT_TRUE(proxy.wait_for_log("解析参数失败: "));

    // None of it reached the server.
    auto received = server_received(client);
    ASSERT_TRUE(received);
    for (const auto& m : *received) EXPECT_NE(m.as_object().at("method"), "process/exec");
}

TEST(ProxyLocalRequests, DeviceInfoDescribesTheMachine) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port()));
    ASSERT_TRUE(client.initialize("s"));
    auto info = client.call("os/device_info");
    ASSERT_TRUE(info) << proxy.output();
    const auto& result = info->at("result").as_object();
    std::vector<std::string> keys;
    for (const auto& member : result) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cpuModel", "osName", "osVersion", "cpuArch", "nodeVersion"}));
    // The architecture the proxy was built for.
    EXPECT_FALSE(result.at("cpuArch").as_string().empty());
    EXPECT_EQ(result.at("nodeVersion"), "");
    EXPECT_TRUE(proxy.wait_for_log("client sent os/device_info request, sending a response with device info"));
}

TEST(ProxyMultiUser, UrisAreReRootedPerClientEndToEnd) {
    TempDir data;
    const std::string dir = data.path().string();
    Proxy proxy({.env = {{"ZELKO_FS_SINGLE_USER", "false"}, {"ZELKO_FS_DATA_DIR", dir}}});
    ASSERT_TRUE(proxy.wait_listening());

    // Two client ids of one user share a server (the key is the userId).
    json::object extra{{"userId", "u-1"}, {"rootUri", "file:///home/u/project"}};
    WsClient a, b;
    ASSERT_TRUE(a.connect(proxy.port(), std::string("alice")));
    auto ra = a.initialize("s", extra);
    ASSERT_TRUE(ra) << proxy.output();
    ASSERT_TRUE(b.connect(proxy.port(), std::string("bob")));
    auto rb = b.initialize("s", extra);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->at("result").at("serverAlreayExist"), true);
    EXPECT_TRUE(proxy.wait_for_log("instance key: u-1"));

    const std::string uri = "file:///home/u/project/a.ts";
    for (WsClient* c : {&a, &b}) {
        ASSERT_TRUE(c->send_json(notification(
            "textDocument/didOpen", json::object{{"textDocument", json::object{{"uri", uri},
                                                                                {"languageId", "ts"},
                                                                                {"version", 1},
                                                                                {"text", ""}}}})));
    }
    (void)server_received(a);
    auto received = server_received(b);
    ASSERT_TRUE(received);
    std::vector<std::string> opened;
    std::string root_uri;
    for (const auto& m : *received) {
        const auto& o = m.as_object();
        if (o.at("method") == "textDocument/didOpen")
            opened.emplace_back(o.at("params").at("textDocument").at("uri").as_string());
        if (o.at("method") == "initialize") root_uri = o.at("params").at("rootUri").as_string();
    }
    // The documents of the two clients are different files for the server.
    const std::string alice = "file://" + dir + "/alice/file/home/u/project/a.ts";
    const std::string bob = "file://" + dir + "/bob/file/home/u/project/a.ts";
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{alice, bob}));
    EXPECT_EQ(root_uri, "file://" + dir + "/alice/file/home/u/project");

    // A server request about Bob's copy goes to Bob.
    ASSERT_TRUE(server_emit(a, json::array{json::object{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "code/get_symbol_context"}, {"params", json::object{{"uri", bob}}}}}));
    auto got = b.recv_until([](const json::object& m) { return m.contains("method"); });
    ASSERT_TRUE(got) << proxy.output();
    EXPECT_EQ(got->at("method"), "code/get_symbol_context");
    EXPECT_EQ(got->at("params").at("uri"), json::value(bob));
    EXPECT_TRUE(proxy.wait_for_log("forward to client: bob with workspace: " + dir + "/bob/file/home/u/project"))
        << proxy.output();
}

}  // namespace
}  // namespace tl::itest
