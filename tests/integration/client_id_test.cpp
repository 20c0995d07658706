#include <gtest/gtest.h>

#include "harness.hpp"

namespace tl::itest {
namespace {

// In multi-user mode the client id names a directory, so one that could climb out of it, or an
// empty one that names the data directory itself, is refused like a missing one.
TEST(ClientIdHeader, MultiUserRefusesIdsThatNameOtherDirectories) {
    TempDir data;
    ProxyOptions options;
    options.env = {{"ZELKO_FS_SINGLE_USER", "false"}, {"ZELKO_FS_DATA_DIR", data.path().string()}};
    Proxy proxy(options);
    ASSERT_TRUE(proxy.wait_listening());
    for (std::string id : {"", ".", "..", "../other", "a/b", "a\\b"}) {
        WsClient client;
        ASSERT_TRUE(client.connect(proxy.port(), id)) << client.error();
        EXPECT_TRUE(client.wait_closed()) << id;
        // The proxy logs the refusal after dropping the connection: wait for this one's line.
        EXPECT_TRUE(proxy.wait_for_log("client{port=" + std::to_string(client.local_port()) +
                                       "}: tessaloom_proxy: client error: missing or invalid client_id header"))
            << proxy.output();
    }

    WsClient fine;
    ASSERT_TRUE(fine.connect(proxy.port(), std::string("user-7")));
    EXPECT_TRUE(fine.initialize("s"));
}

// A client's own programs directory (<data>/<client id>/file/usr/bin) goes in front of its server's
// PATH, also when the directory names hold a blank or a percent sign.
TEST(ClientIdHeader, MultiUserServerFindsTheClientsOwnPrograms) {
    TempDir temp;
    const auto data = temp.path() / "Application Support 100%";
    const auto bin = data / "c 1%" / "file" / "usr" / "bin";
    std::filesystem::create_directories(bin);
    ProxyOptions options;
    options.env = {{"ZELKO_FS_SINGLE_USER", "false"}, {"ZELKO_FS_DATA_DIR", data.string()}};
    Proxy proxy(options);
    ASSERT_TRUE(proxy.wait_listening());
    WsClient client;
    ASSERT_TRUE(client.connect(proxy.port(), std::string("c 1%")));
    ASSERT_TRUE(client.initialize("s")) << proxy.output();
    EXPECT_TRUE(proxy.wait_for_log("\"PATH\": \"" + bin.string() + ":")) << proxy.output();
}

}  // namespace
}  // namespace tl::itest
