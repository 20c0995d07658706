// The dynamic-configuration poll through the real proxy: a stand-in manager in this process
// answers ExecuteCommand, and every running server is told the chosen domain.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../unit/manager_standin.hpp"
#include "config/app_config.hpp"
#include "harness.hpp"

namespace tl::itest {
namespace {

using tl::testing::ManagerAction;
using tl::testing::ManagerCall;
using tl::testing::StandinManager;

std::string dynamic_config_output(bool flag) {
    return std::string(R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":)") + (flag ? "true" : "false") +
           "}}}";
}

// A manager whose answer carries the flag currently set in `flag`.
ManagerAction answer_with(const ManagerCall& call, bool flag) {
    manager::ExecuteCommandResponse response;
    response.command_result = manager::CommandResultPayload{.output = dynamic_config_output(flag)};
    auto message = tl::testing::reply_message(manager::Protocol::binary, call.message.seq_id, response);
    return ManagerAction{ManagerAction::Reply,
                         tl::testing::with_rpc_header(tl::testing::framed(message), call.header_seq_id)};
}

ProxyOptions polling_proxy(std::uint16_t manager_port) {
    ProxyOptions options;
    options.env["ZELKO_RPC_SERVER_PORT"] = std::to_string(manager_port);
    options.env["ZELKO_DYNAMIC_CONFIG_INTERVAL_SECS"] = "1";
    options.env["HOST0"] = std::nullopt;
    return options;
}

// The "domainUrl" of every "common/update_domain" the client's server has received, in order.
std::vector<std::string> domains_received(WsClient& client) {
    std::vector<std::string> out;
    auto received = server_received(client);
    EXPECT_TRUE(received);
    if (!received) return out;
    for (const auto& m : *received) {
        const auto& o = m.as_object();
        if (const auto* method = o.if_contains("method"); method && *method == "common/update_domain") {
            out.emplace_back(o.at("params").at("domainUrl").as_string());
        }
    }
    return out;
}

// Waits until the client's server has received at least `n` updates.
std::vector<std::string> wait_domains(WsClient& client, std::size_t n) {
    for (int i = 0; i < 200; ++i) {
        auto got = domains_received(client);
        if (got.size() >= n) return got;
        std::this_thread::sleep_for(50ms);
    }
    return domains_received(client);
}

void connect_and_initialize(WsClient& client, std::uint16_t port, const std::string& id) {
    ASSERT_TRUE(client.connect(port, id)) << client.error();
    ASSERT_TRUE(client.initialize("session-" + id));
    // An answer from the client's loop shows that the client is registered.
    ASSERT_TRUE(client.send_json(notification("$/ping")));
    ASSERT_TRUE(client.recv_until([](const json::object& m) { return m.contains("method"); }));
}

TEST(DynamicConfigPoll, EveryServerReceivesTheChosenDomainEachCycle) {
    // The proxy runs with the "desktop" configuration.
    auto app = config::load_app_config_from(std::string("desktop"));
    ASSERT_TRUE(app) << app.error().report();
    const config::CommonConfig* picked = config::pick_ai_config(*app, "cn", false);
    ASSERT_NE(picked, nullptr);
    const auto& cfg = *picked;
    ASSERT_FALSE(cfg.api.host_dcdn.empty());

    std::atomic<bool> flag{true};
    StandinManager manager([&](const ManagerCall& call) { return answer_with(call, flag); });
    Proxy proxy(polling_proxy(manager.port()));
    ASSERT_TRUE(proxy.wait_listening());

    // The first cycle runs at once, before any client: it has no session id to ask with.
    ASSERT_TRUE(proxy.wait_for_log("[GetDynamicConfig] poll_task got session_id=None"));
    ASSERT_TRUE(proxy.wait_for_log("[GetDynamicConfig] poll_task succeeded"));

    WsClient a, b;
    connect_and_initialize(a, proxy.port(), "client-a");
    connect_and_initialize(b, proxy.port(), "client-b");

    auto got_a = wait_domains(a, 1);
    auto got_b = wait_domains(b, 1);
    ASSERT_FALSE(got_a.empty());
    ASSERT_FALSE(got_b.empty());
    EXPECT_EQ(got_a.back(), cfg.api.host_dcdn);
    EXPECT_EQ(got_b.back(), cfg.api.host_dcdn);
    EXPECT_TRUE(proxy.wait_for_log("will dispatch to ai_server enable_remote_dcdn_domain=true, host=" +
                                   cfg.api.host_dcdn));
    EXPECT_TRUE(proxy.wait_for_log("update ai_server domainUrl=" + cfg.api.host_dcdn + " successfully"));
    EXPECT_TRUE(proxy.wait_for_log("session_id=client-a update success"));
    EXPECT_TRUE(proxy.wait_for_log("session_id=client-b update success"));

    // The next cycles follow the manager's current answer, and send again even when nothing changed.
    flag = false;
    ASSERT_TRUE(proxy.wait_for_log("enable_remote_dcdn_domain=false, host=" + cfg.api.host));
    std::size_t before = domains_received(a).size();
    auto later_a = wait_domains(a, before + 1);
    auto later_b = wait_domains(b, before + 1);
    EXPECT_EQ(later_a.back(), cfg.api.host);
    EXPECT_EQ(later_b.back(), cfg.api.host);

    // Each call carried the key of a running instance as its session id.
    for (const auto& call : manager.calls()) {
        EXPECT_TRUE(call.request.session_id == "client-a" || call.request.session_id == "client-b")
            << call.request.session_id;
        EXPECT_EQ(call.request.command, "zelko.common.getDynamicConfig");
    }
}

TEST(DynamicConfigPoll, SurvivesAnAbsentOrGarbledManager) {
    // A port bound and never listened on refuses connections, and no other test can take it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket refusing(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t gone_port = refusing.local_endpoint().port();
    {
        Proxy proxy(polling_proxy(gone_port));
        ASSERT_TRUE(proxy.wait_listening());
        WsClient a;
        connect_and_initialize(a, proxy.port(), "client-a");
        ASSERT_TRUE(proxy.wait_for_log("[GetDynamicConfig] poll_task got error: transport error: "));
        // The failed call ends the cycle as a success, and the loop goes on to the next tick.
        auto errors = proxy.lines_with("poll_task got error").size();
        ASSERT_TRUE(proxy.wait_for_log("[GetDynamicConfig] poll_task succeeded"));
        for (int i = 0; i < 200 && proxy.lines_with("poll_task got error").size() <= errors; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(proxy.lines_with("poll_task got error").size(), errors);
        EXPECT_TRUE(a.call("test/received"));
    }
    {
        StandinManager garbled([](const ManagerCall& call) {
            manager::ExecuteCommandResponse response;
            response.command_result = manager::CommandResultPayload{.output = R"({"zElkoApp":{}})"};
            return ManagerAction{ManagerAction::Reply,
                                 tl::testing::framed(tl::testing::reply_message(manager::Protocol::compact,
                                                                                call.message.seq_id, response))};
        });
        Proxy proxy(polling_proxy(garbled.port()));
        ASSERT_TRUE(proxy.wait_listening());
        WsClient a;
        connect_and_initialize(a, proxy.port(), "client-a");
        EXPECT_TRUE(proxy.wait_for_log(
            "[GetDynamicConfig] interval_get_dynamic_config got error: SerializationError(Error(\"missing field "
            "`featureGates`\", line: 1, column: 14))"));
        EXPECT_TRUE(a.call("test/received"));
    }
}

// A server that stops reading its input holds up a cycle for the send bound at most: its update
// is dropped with a warning, and the poll goes on telling the other servers. New clients get their
// instances meanwhile.
TEST(DynamicConfigPoll, StalledServerHoldsUpACycleOnlyForTheSendBound) {
    StandinManager manager([](const ManagerCall& call) { return answer_with(call, true); });
    ProxyOptions options = polling_proxy(manager.port());
    options.env["ZELKO_SERVER_SEND_TIMEOUT_SECS"] = "2";
    Proxy proxy(options);
    ASSERT_TRUE(proxy.wait_listening());

    WsClient healthy, stalled;
    connect_and_initialize(healthy, proxy.port(), "client-a");
    connect_and_initialize(stalled, proxy.port(), "client-b");

    // Fill the stalled server's pipe and queue.
    ASSERT_TRUE(stalled.send_json(notification("test/stall", nullptr)));
    std::string pad(8192, 'p');
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(stalled.send_json(notification("test/pad", json::object{{"pad", pad}})));

    WsClient newcomer;
    connect_and_initialize(newcomer, proxy.port(), "client-c");
    EXPECT_TRUE(newcomer.call("test/received"));

    ASSERT_TRUE(proxy.wait_for_log("server is not reading its input, message dropped", 10s)) << proxy.output();
    EXPECT_GE(proxy.count("method=\"common/update_domain\""), 1u) << proxy.output();
    // Later cycles still come, and still tell the healthy server.
    std::size_t finished = proxy.count("update ai_server domainUrl=");
    ASSERT_TRUE(proxy.wait_for_count("update ai_server domainUrl=", finished + 2, 15s)) << proxy.output();
    std::size_t told = domains_received(healthy).size();
    EXPECT_GE(wait_domains(healthy, told + 1).size(), told + 1);
}

}  // namespace
}  // namespace tl::itest
