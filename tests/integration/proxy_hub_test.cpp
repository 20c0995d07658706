// One slow party holds up only those who talk to it: a client that stopped reading, and a server
// that does not answer its initialize request, leave other instances and other keys served.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tl::itest {
namespace {

// The proxy runs with its 30-second bounds as they are; every wait here is far shorter, so a
// client that had to wait for a bound to pass would fail the test.
constexpr Millis kServed = 10s;

TEST(ProxyHub, ASlowClientAndASlowServerHoldUpNoOtherInstanceOrKey) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());

    // A client of its own instance, served throughout.
    WsClient other;
    ASSERT_TRUE(other.connect(proxy.port(), "other"));
    ASSERT_TRUE(other.initialize("s"));

    // A client that asks its server for far more than the socket buffers and its outbox hold, and
    // then reads nothing: its server's messages wait for room in its outbox.
    WsClient stuck;
    ASSERT_TRUE(stuck.connect(proxy.port(), "stuck"));
    ASSERT_TRUE(stuck.initialize("s"));
    ASSERT_TRUE(stuck.send_json(notification(
        "test/emitMany", json::object{{"method", "bulk"}, {"count", 400}, {"size", 128 * 1024}})));

    // A client whose server never answers the initialize request.
    WsClient hanging;
    ASSERT_TRUE(hanging.connect(proxy.port(), "hanging"));
    ASSERT_TRUE(hanging.send_json(initialize_request(1, client_info("s"), json::object{{"locale", "standin-hang"}})));
    ASSERT_TRUE(proxy.wait_for_count("send initialize request", 3)) << proxy.output();

    // An existing client of another instance.
    EXPECT_TRUE(other.call("code/x", json::object{}, kServed)) << proxy.output();
    // A new client of a new key.
    WsClient fresh;
    ASSERT_TRUE(fresh.connect(proxy.port(), "fresh"));
    EXPECT_TRUE(fresh.initialize("s", {}, kServed)) << proxy.output();
    // A new client joining a running instance.
    WsClient joining;
    ASSERT_TRUE(joining.connect(proxy.port(), "other"));
    auto joined = joining.initialize("s", {}, kServed);
    ASSERT_TRUE(joined) << proxy.output();
    EXPECT_TRUE(proxy.wait_for_log("reusing ai completion server instance: other")) << proxy.output();
    EXPECT_TRUE(joining.call("code/y", json::object{}, kServed)) << proxy.output();

    // The slow key itself has not been answered: the test ran while it hung.
    EXPECT_FALSE(hanging.recv_response(1, 100ms));
}

}  // namespace
}  // namespace tl::itest
