// libcurl (and the TLS libraries it pulls in) is mapped into the proxy only once a monitoring
// record is due: clients that give no user id never cause one.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tl::itest {
namespace {

bool maps_libcurl(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find("libcurl") != std::string::npos;
}

TEST(MonitoringLibrary, LibcurlIsMappedOnlyOnceARecordIsDue) {
    // Records go nowhere: nothing listens there.
    Proxy proxy({.env = {{"ZELKO_MONITOR_DOMESTIC_HOST", "127.0.0.1:1"},
                         {"ZELKO_MONITOR_OVERSEAS_HOST", "127.0.0.1:1"}}});
    ASSERT_TRUE(proxy.wait_listening());

    WsClient anonymous;
    ASSERT_TRUE(anonymous.connect(proxy.port(), std::string("anonymous")));
    ASSERT_TRUE(anonymous.initialize("s-1")) << proxy.output();
    ASSERT_TRUE(anonymous.call("code/get_completion", json::object{{"x", 1}})) << proxy.output();
    EXPECT_FALSE(maps_libcurl(proxy.pid()));

    WsClient user;
    ASSERT_TRUE(user.connect(proxy.port(), std::string("user")));
    ASSERT_TRUE(user.initialize("s-2", json::object{{"userId", "u-1"}})) << proxy.output();
    ASSERT_TRUE(user.call("code/get_completion", json::object{{"x", 2}})) << proxy.output();
    ASSERT_TRUE(proxy.wait_for_log("send_pennoth_event, host: 127.0.0.1:1")) << proxy.output();
    EXPECT_TRUE(maps_libcurl(proxy.pid()));
    EXPECT_EQ(proxy.count("cannot load libcurl"), 0u);
}

}  // namespace
}  // namespace tl::itest
