// Message routing through the real proxy: id tagging, shared servers, open-document bookkeeping,
// the requests the proxy answers itself, and the server's own requests and notifications.

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

namespace tl::itest {
namespace {

using Messages = std::vector<json::object>;

// Everything the client receives before the answer to a fresh "test/received" request, and the
// server's record. The request travels behind whatever the server wrote before it, so the messages
// returned are all that was routed to this client so far.
struct Sync {
    Messages seen;
    json::array received;
};

Sync sync(WsClient& client, std::int64_t id) {
    Sync out;
    EXPECT_TRUE(client.send_json(request(id, "test/received", nullptr)));
    for (;;) {
        auto text = client.recv(10s);
        if (!text) {
            ADD_FAILURE() << "no answer to test/received: " << client.error();
            return out;
        }
        json::value v = json::parse(*text);
        auto& m = v.as_object();
        if (!m.contains("method") && m.contains("id") && m.at("id") == id) {
            out.received = m.at("result").as_array();
            return out;
        }
        out.seen.push_back(std::move(m));
    }
}

std::size_t count_method(const json::array& messages, std::string_view method) {
    return std::count_if(messages.begin(), messages.end(), [&](const json::value& m) {
        const auto* name = m.as_object().if_contains("method");
        return name && name->is_string() && name->get_string() == method;
    });
}

std::size_t count_method(const Messages& messages, std::string_view method) {
    return std::count_if(messages.begin(), messages.end(), [&](const json::object& m) {
        const auto* name = m.if_contains("method");
        return name && name->is_string() && name->get_string() == method;
    });
}

// The server-side record of a message with this method, the last one.
std::optional<json::object> last_with_method(const json::array& messages, std::string_view method) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto& m = it->as_object();
        if (const auto* name = m.if_contains("method"); name && name->is_string() && name->get_string() == method)
            return m;
    }
    return std::nullopt;
}

// The answer to initialize is written before the client is registered; an answer from its loop
// shows that the registration is done, so that broadcasts reach the client.
void await_registered(WsClient& client) {
    EXPECT_TRUE(client.send_json(notification("$/ping")));
    EXPECT_TRUE(client.recv_until([](const json::object& m) { return m.contains("method"); }));
}

json::object did_open(std::string_view uri) {
    return notification("textDocument/didOpen",
                        json::object{{"textDocument", json::object{{"uri", uri},
                                                                   {"languageId", "ts"},
                                                                   {"version", 1},
                                                                   {"text", "let a = 1;"},
                                                                   {"extra", true}}}});
}

json::object did_close(std::string_view uri) {
    return notification("textDocument/didClose", json::object{{"textDocument", json::object{{"uri", uri}}}});
}

// One proxy with two clients that share a server (same client id in single-user mode).
struct TwoClients {
    Proxy proxy;
    WsClient a, b;

    TwoClients() {
        EXPECT_TRUE(proxy.wait_listening());
        EXPECT_TRUE(a.connect(proxy.port())) << a.error();
        EXPECT_TRUE(a.initialize("s"));
        await_registered(a);
        EXPECT_TRUE(b.connect(proxy.port())) << b.error();
        auto init = b.initialize("s");
        EXPECT_TRUE(init);
        if (init) {
            // Same client id, no workspace root: the second connection is told false.
            EXPECT_EQ(init->at("result").at("serverAlreayExist"), false);
        }
        await_registered(b);
    }
};

TEST(ProxyRouting, RequestIdsAreTaggedWithThePortAndGivenBack) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port()));
    ASSERT_TRUE(client.initialize("s"));
    std::string port = std::to_string(client.local_port());

    for (json::value id : {json::value(7), json::value("a1")}) {
        ASSERT_TRUE(client.send_json(request(id, "code/get_completion", json::object{{"n", 1}})));
        auto answer = client.recv_response(id);
        ASSERT_TRUE(answer) << proxy.output();
        EXPECT_EQ(answer->at("id"), id);
        EXPECT_EQ(answer->at("result").at("method"), "code/get_completion");
    }
    auto s = sync(client, 100);
    std::vector<json::value> ids;
    for (const auto& m : s.received)
        if (m.as_object().at("method") == "code/get_completion") ids.push_back(m.as_object().at("id"));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], json::value("port:" + port + ":n:7"));
    EXPECT_EQ(ids[1], json::value("port:" + port + ":s:a1"));

    // Responses the server tags for nobody or wrongly are not routed.
    ASSERT_TRUE(server_emit(client, json::array{
        json::object{{"jsonrpc", "2.0"}, {"id", "drop:n:7"}, {"result", 1}},
        json::object{{"jsonrpc", "2.0"}, {"id", 12}, {"result", 2}},
        json::object{{"jsonrpc", "2.0"}, {"id", "forward:n:3"}, {"result", 3}},
        json::object{{"jsonrpc", "2.0"}, {"id", "port:1:n:9"}, {"error", json::object{{"code", 1}, {"message", "m"}}}},
    }));
    auto after = sync(client, 101);
    EXPECT_TRUE(after.seen.empty()) << json::serialize(json::value_from(after.seen)) << proxy.output();
    EXPECT_TRUE(proxy.wait_for_count("ignoring improperly tagged server response", 2)) << proxy.output();
    EXPECT_TRUE(proxy.wait_for_log("invalid tagged ID"));
    EXPECT_TRUE(proxy.wait_for_log("server responded with error"));
    EXPECT_TRUE(proxy.wait_for_log("no matching client port=1"));
}

TEST(ProxyRouting, ServerAlreadyExistIsTheProxysOwnAnswer) {
    // On the desktop product the instance key is the session, so clients with different client
    // ids share a server.
    Proxy proxy({.env = {{"ZELKO_PRODUCT_TYPE", "desktop"}}});
    ASSERT_TRUE(proxy.wait_listening());
    json::object root{{"rootUri", "file:///w/root"}};

    WsClient first, other, again;
    ASSERT_TRUE(first.connect(proxy.port(), std::string("id-a")));
    auto r1 = first.initialize("shared", root);
    ASSERT_TRUE(r1) << proxy.output();
    EXPECT_EQ(r1->at("result").at("serverAlreayExist"), false);
    EXPECT_TRUE(r1->at("result").at("capabilities").as_object().contains("standin"));
    EXPECT_EQ(r1->at("result").at("serverInfo").at("name"), "ide-aiserver");

    ASSERT_TRUE(other.connect(proxy.port(), std::string("id-b")));
    auto r2 = other.initialize("shared", root);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->at("result").at("serverAlreayExist"), true);
    EXPECT_EQ(r2->at("result").at("capabilities"), r1->at("result").at("capabilities"));

    ASSERT_TRUE(again.connect(proxy.port(), std::string("id-a")));
    auto r3 = again.initialize("shared", root);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->at("result").at("serverAlreayExist"), false);
    EXPECT_TRUE(proxy.wait_for_log(
        "exist client with same client_id: id-a and workspace_root: file:///w/root."));
    EXPECT_TRUE(proxy.wait_for_count("spawned ai completion server", 1));
    EXPECT_TRUE(proxy.wait_for_count("reusing ai completion server instance: shared", 2));
}

TEST(ProxyRouting, DidOpenGoesOnceAndDidCloseWithTheLastCloser) {
    TwoClients t;
    const std::string uri = "file:///w/a.ts";
    ASSERT_TRUE(t.a.send_json(did_open(uri)));
    (void)sync(t.a, 97);
    ASSERT_TRUE(t.b.send_json(did_open(uri)));
    (void)sync(t.b, 98);
    ASSERT_TRUE(t.a.send_json(did_open(uri)));  // the same client again
    auto s = sync(t.a, 100);
    ASSERT_EQ(count_method(s.received, "textDocument/didOpen"), 1u);
    // Rebuilt from the record: members it does not hold are not forwarded.
    auto opened = last_with_method(s.received, "textDocument/didOpen");
    EXPECT_EQ(opened->at("params"),
              json::parse(R"({"textDocument":{"uri":"file:///w/a.ts","languageId":"ts","version":1,"text":"let a = 1;"}})"));
    EXPECT_TRUE(t.proxy.wait_for_count("file is already opened by another client", 2));

    ASSERT_TRUE(t.a.send_json(did_close(uri)));
    s = sync(t.a, 101);
    EXPECT_EQ(count_method(s.received, "textDocument/didClose"), 0u);
    EXPECT_TRUE(t.proxy.wait_for_log("file still opened by another client"));

    ASSERT_TRUE(t.b.send_json(notification("textDocument/didClose",
                                           json::object{{"textDocument", json::object{{"uri", uri}, {"x", 1}}}})));
    s = sync(t.b, 102);
    ASSERT_EQ(count_method(s.received, "textDocument/didClose"), 1u);
    EXPECT_EQ(last_with_method(s.received, "textDocument/didClose")->at("params"),
              json::parse(R"({"textDocument":{"uri":"file:///w/a.ts"}})"));
    EXPECT_TRUE(t.proxy.wait_for_log("last client closed file"));

    // Params that do not fit are logged and the loop goes on.
    ASSERT_TRUE(t.b.send_json(notification("textDocument/didOpen", json::object{{"x", 1}})));
    s = sync(t.b, 103);
    EXPECT_EQ(count_method(s.received, "textDocument/didOpen"), 1u);
    EXPECT_TRUE(t.proxy.wait_for_log("error opening file"));
}

TEST(ProxyRouting, DisconnectClosesTheDocumentsOnlyThatClientHadOpen) {
    TwoClients t;
    ASSERT_TRUE(t.a.send_json(did_open("file:///w/only-a.ts")));
    ASSERT_TRUE(t.a.send_json(did_open("file:///w/both.ts")));
    (void)sync(t.a, 100);
    ASSERT_TRUE(t.b.send_json(did_open("file:///w/both.ts")));
    (void)sync(t.b, 101);
    ASSERT_TRUE(t.a.close());
    ASSERT_TRUE(t.proxy.wait_for_log("last client closed file"));
    // The clean-up queues its didClose on its own: ask until it has reached the server.
    Sync s;
    for (int id = 102; id < 200; ++id) {
        s = sync(t.b, id);
        if (count_method(s.received, "textDocument/didClose") > 0) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(count_method(s.received, "textDocument/didClose"), 1u);
    EXPECT_EQ(last_with_method(s.received, "textDocument/didClose")->at("params").at("textDocument").at("uri"),
              "file:///w/only-a.ts");
}

// A client from another address with the port of a connected client takes its place; the
// connected one, whose answers would go to the newcomer from then on, is closed.
TEST(ProxyRouting, ANewClientOnTheSamePortClosesTheOneItDisplaces) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient first, second;
    ASSERT_TRUE(first.connect(proxy.port()));
    ASSERT_TRUE(first.initialize("s"));
    // Only where loopback has more than one address (Linux has all of 127/8).
    if (!second.bind_local("127.0.0.2", first.local_port())) GTEST_SKIP() << second.error();
    ASSERT_TRUE(second.connect(proxy.port())) << second.error();
    ASSERT_EQ(second.local_port(), first.local_port());
    ASSERT_TRUE(second.initialize("s"));
    EXPECT_TRUE(first.wait_closed(5s)) << proxy.output();
    auto answer = second.call("code/x");
    ASSERT_TRUE(answer) << proxy.output();
    EXPECT_EQ(answer->at("result").at("method"), "code/x");
}

TEST(ProxyRouting, PingShutdownAndExitAreHandledByTheProxy) {
    TwoClients t;
    ASSERT_TRUE(t.a.send_json(notification("$/ping")));
    auto pong = t.a.recv_json();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, json::parse(R"({"jsonrpc":"2.0","method":"$/pong","params":{}})"));

    ASSERT_TRUE(t.a.send_json(request("bye", "shutdown", nullptr)));
    auto answer = t.a.recv_response("bye");
    ASSERT_TRUE(answer) << t.proxy.output();
    EXPECT_TRUE(answer->at("result").is_null());
    EXPECT_TRUE(t.proxy.wait_for_log("client sent shutdown request, sending a response and closing connection"))
        << t.proxy.output();
    EXPECT_TRUE(t.proxy.wait_for_log("cleaning up client"));
    // Both halves of the connection are gone, so the client sees it end.
    EXPECT_TRUE(t.a.wait_closed());
    auto s = sync(t.b, 100);
    EXPECT_EQ(count_method(s.received, "$/ping"), 0u);
    EXPECT_EQ(count_method(s.received, "shutdown"), 0u);

    // "$/exit" reaches every client, the sender included, and the server gets "exit".
    WsClient c;
    ASSERT_TRUE(c.connect(t.proxy.port())) << c.error() << t.proxy.output();
    ASSERT_TRUE(c.initialize("s"));
    await_registered(c);
    ASSERT_TRUE(c.send_json(notification("$/exit")));
    for (WsClient* client : {&t.b, &c}) {
        auto got = client->recv_until([](const json::object& m) { return m.contains("method"); });
        ASSERT_TRUE(got) << t.proxy.output();
        EXPECT_EQ(json::value(*got), json::parse(R"({"jsonrpc":"2.0","method":"$/exit","params":{}})"));
    }
    s = sync(t.b, 101);
    auto exit = last_with_method(s.received, "exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->at("params"), json::object{});
    EXPECT_EQ(count_method(s.received, "$/exit"), 0u);
}

TEST(ProxyRouting, RefreshRequestsAreBroadcastAndAnsweredByTheProxy) {
    TwoClients t;
    ASSERT_TRUE(server_emit(t.a, json::array{json::object{
        {"jsonrpc", "2.0"}, {"id", 3}, {"method", "workspace/semanticTokens/refresh"}, {"params", nullptr}}}));
    for (WsClient* client : {&t.a, &t.b}) {
        auto got = client->recv_until([](const json::object& m) { return m.contains("method"); });
        ASSERT_TRUE(got) << t.proxy.output();
        EXPECT_EQ(got->at("method"), "workspace/semanticTokens/refresh");
        EXPECT_EQ(got->at("id"), "drop:n:3");
        // The clients' answers go nowhere.
        ASSERT_TRUE(client->send_json(json::object{{"jsonrpc", "2.0"}, {"id", "drop:n:3"}, {"result", 5}}));
    }
    auto s = sync(t.a, 100);
    std::vector<json::object> answers;
    for (const auto& m : s.received)
        if (!m.as_object().contains("method")) answers.push_back(m.as_object());
    ASSERT_EQ(answers.size(), 1u) << json::serialize(s.received);
    EXPECT_EQ(answers[0].at("id"), 3);
    EXPECT_TRUE(answers[0].at("result").is_null());
    EXPECT_EQ(t.proxy.count("unexpected client response"), 0u);
}

TEST(ProxyRouting, OneClientRequestsAreForwardedAndTheAnswerReturnsWithTheInnerId) {
    TwoClients t;
    for (std::string method : {"workspace/configuration", "workspace/applyEdit"}) {
        SCOPED_TRACE(method);
        ASSERT_TRUE(server_emit(t.a, json::array{json::object{
            {"jsonrpc", "2.0"}, {"id", "cfg"}, {"method", method}, {"params", json::object{{"items", json::array{}}}}}}));
        auto sa = sync(t.a, 100);
        auto sb = sync(t.b, 101);
        ASSERT_EQ(count_method(sa.seen, method) + count_method(sb.seen, method), 1u);
        WsClient& owner = count_method(sa.seen, method) ? t.a : t.b;
        const Messages& seen = count_method(sa.seen, method) ? sa.seen : sb.seen;
        EXPECT_EQ(seen[0].at("id"), "forward:s:cfg");
        EXPECT_EQ(seen[0].at("params"), json::parse(R"({"items":[]})"));

        // An error answer goes nowhere; a success answer reaches the server with the inner id.
        ASSERT_TRUE(owner.send_json(json::object{
            {"jsonrpc", "2.0"}, {"id", "forward:s:cfg"}, {"error", json::object{{"code", 1}, {"message", "no"}}}}));
        ASSERT_TRUE(owner.send_json(json::object{{"jsonrpc", "2.0"}, {"id", "forward:s:cfg"}, {"result", json::array{1}}}));
        auto s = sync(owner, 102);
        const auto& last = s.received.back().as_object();
        EXPECT_EQ(last.at("id"), "cfg");
        EXPECT_EQ(last.at("result"), json::array{1});
        EXPECT_FALSE(s.received[s.received.size() - 2].as_object().contains("error"));
    }
    EXPECT_TRUE(t.proxy.wait_for_log("server request workspace/configuration"));
    EXPECT_TRUE(t.proxy.wait_for_log("client responded with error"));
}

TEST(ProxyRouting, DocumentRequestsGoToTheClientThatHasTheDocumentOpen) {
    TwoClients t;
    ASSERT_TRUE(t.b.send_json(did_open("file:///w/b.ts")));
    (void)sync(t.b, 99);
    struct Case {
        std::string method;
        json::object params;
        int to_b, to_any;  // expected copies: at b, at either client
    };
    for (const auto& c : std::vector<Case>{
             {"code/get_symbol_context", {{"uri", "file:///w/b.ts"}}, 1, 1},
             {"code/get_neighbor_file", {{"document", "file:///w/b.ts"}}, 1, 1},
             {"code/get_symbol_context", {{"uri", "file:///w/nowhere.ts"}}, -1, 1},
             {"code/get_neighbor_file", {{"uri", "file:///w/b.ts"}}, 0, 0},
             {"code/get_neighbor_file", {{"document", 5}}, 0, 0},
         }) {
        SCOPED_TRACE(json::serialize(c.params));
        for (int round = 0; round < 3; ++round) {  // the owner wins whatever the registry order
            ASSERT_TRUE(server_emit(t.a, json::array{json::object{
                {"jsonrpc", "2.0"}, {"id", 8}, {"method", c.method}, {"params", c.params}}}));
            auto sa = sync(t.a, 100);
            auto sb = sync(t.b, 101);
            std::size_t at_b = count_method(sb.seen, c.method);
            EXPECT_EQ(count_method(sa.seen, c.method) + at_b, static_cast<std::size_t>(c.to_any));
            if (c.to_b >= 0) {
                EXPECT_EQ(at_b, static_cast<std::size_t>(c.to_b));
            }
            if (at_b) {
                EXPECT_EQ(sb.seen[0].at("id"), "forward:n:8");
            }
        }
    }
    EXPECT_TRUE(t.proxy.wait_for_log("forward to client: test-client with workspace: "));
    EXPECT_TRUE(t.proxy.wait_for_log("no matched client with workspace: file:///w/nowhere.ts"));
    EXPECT_TRUE(t.proxy.wait_for_log("document is None"));
}

TEST(ProxyRouting, ServerNotificationsReachEveryClient) {
    TwoClients t;
    WsClient c;
    ASSERT_TRUE(c.connect(t.proxy.port()));
    ASSERT_TRUE(c.initialize("s"));
    await_registered(c);
    ASSERT_TRUE(server_emit_batch(t.a, json::array{
        json::object{{"jsonrpc", "2.0"}, {"method", "window/logMessage"}, {"params", json::object{{"n", 1}}}},
        json::object{{"jsonrpc", "2.0"}, {"method", "$/progress"}, {"params", json::object{{"n", 2}}}}}));
    for (WsClient* client : {&t.a, &t.b, &c}) {
        auto s = sync(*client, 100);
        ASSERT_EQ(s.seen.size(), 2u);
        EXPECT_EQ(s.seen[0].at("method"), "window/logMessage");
        EXPECT_EQ(s.seen[1].at("params").at("n"), 2);
    }
}

}  // namespace
}  // namespace tl::itest
