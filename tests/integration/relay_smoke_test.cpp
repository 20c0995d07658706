#include <gtest/gtest.h>

#include "harness.hpp"

namespace tl::itest {
namespace {

TEST(RelaySmoke, RequestTravelsToServerAndBack) {
    Proxy proxy;
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port())) << client.error();
    auto init = client.initialize("session-1");
    ASSERT_TRUE(init) << proxy.output();
    EXPECT_EQ(init->at("result").at("serverAlreayExist"), false);
    auto res = client.call("code/get_completion", json::object{{"x", 1}});
    ASSERT_TRUE(res) << proxy.output();
    EXPECT_EQ(res->at("result").at("method"), "code/get_completion");
}

}  // namespace
}  // namespace tl::itest
