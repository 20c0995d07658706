#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proxy/client_setup.hpp"
#include "proxy/workspace_root.hpp"
#include "proxy/listener.hpp"

#include <unistd.h>

namespace {
using tl::proxy::KeyInputs;

struct RootCase {
    std::string_view uri;
    std::optional<std::string_view> root;  // nullopt: an error whose outermost text is `error`
    std::string_view error;
};

class WorkspaceRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(WorkspaceRoot, FromUri) {
    const auto& c = GetParam();
    auto r = tl::proxy::parse_workspace_root(c.uri, false, nullptr);
    if (c.root) {
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(*r, *c.root);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceRoot,
    ::testing::Values(RootCase{"file:///a/./b/../c%20d", "/a/c d", ""},
                      RootCase{"FILE:///a", "/a", ""},
                      RootCase{"file:///w/root", "/w/root", ""},
                      RootCase{"file:///a/%2e%2E/b/%2E", "/b/", ""},
                      // ".." never climbs above the root.
                      RootCase{"file:///../x", "/x", ""},
                      RootCase{"file:///a/b/../../../c", "/c", ""},
                      RootCase{"file://host/x/y?q#f", "/x/y", ""},
                      RootCase{"file:///%C3%A9t%C3%A9", "/été", ""},
                      // As the URI writer leaves them: characters beyond ASCII and a few others
                      // that a strict URI may not hold.
                      RootCase{"file:///Users/张三/proj", "/Users/张三/proj", ""},
                      RootCase{"file:///a/{b}|c^d e", "/a/{b}|c^d e", ""},
                      RootCase{"file:///50%/x%2", "/50%/x%2", ""},
                      RootCase{"http://x/a", std::nullopt, "only `file://` URIs are supported"},
                      RootCase{"/a/b", std::nullopt, "failed to parse URI"},
                      RootCase{"file://h:80a/x", std::nullopt, "failed to parse URI"},
                      RootCase{"file://C:Users/x", std::nullopt, "failed to parse URI"},
                      RootCase{"file:///%ff", std::nullopt, "decoded URI was not valid utf-8"}));

TEST(WorkspaceRootOf, FolderRootUriRootPathInThatOrder) {
    tl::lsp::InitializeParams p;
    p.root_uri = "file:///w/root";
    p.workspace_folders = {{"file:///w/one", "one"}};
    EXPECT_EQ(*tl::proxy::workspace_root_of(p, false, nullptr), "/w/root");  // one folder does not count
    p.workspace_folders.push_back({"file:///w/two", "two"});
    EXPECT_EQ(*tl::proxy::workspace_root_of(p, false, nullptr), "/w/one");
    p.workspace_folders.clear();
    p.root_uri.reset();
    p.root_path = "/x/y";
    EXPECT_EQ(*tl::proxy::workspace_root_of(p, false, nullptr), "/x/y");
    p.root_path.reset();
    EXPECT_EQ(*tl::proxy::workspace_root_of(p, false, nullptr), "");
    // On the desktop product the URI text itself is the root.
    p.root_uri = "file:///Users/x";
    EXPECT_EQ(*tl::proxy::workspace_root_of(p, true, nullptr), "file:///Users/x");
    p.root_uri = "ftp://x";
    auto e = tl::proxy::workspace_root_of(p, false, nullptr);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().chain(), (std::vector<std::string>{"parse initParams.rootUri",
                                                           "only `file://` URIs are supported"}));
}

TEST(InstanceKey, ProgramArgumentsAndPath) {
    KeyInputs in{.client_id = "c",
                 .workspace_root = "/w",
                 .external = true,
                 .control_plane = "cn-vyr-1",
                 .electron_path = std::nullopt,
                 .own_path = "/bin",
                 .cwd = "/srv",
                 .bin_dir = "/usr/bin"};
    auto key = tl::proxy::make_instance_key(in);
    EXPECT_EQ(key.server, "node");
    EXPECT_EQ(key.env, (std::map<std::string, std::string>{{"PATH", "/bin"}}));
    EXPECT_EQ(key.args, (std::vector<std::string>{"/srv/usr/bin/ide-aiserver", "--isExternal", "true", "--log-level",
                                                  "3", "--pluginHomePathName", ".vorn-aicc"}));
    EXPECT_EQ(key.workspace_root, "/w");

    in.electron_path = "/opt/electron";
    in.external = false;
    in.control_plane = "CN-VYR";
    key = tl::proxy::make_instance_key(in);
    EXPECT_EQ(key.server, "/opt/electron");
    EXPECT_EQ(key.env.at("PATH"), "/usr/bin:/bin");
    EXPECT_EQ(key.args[2], "false");
    EXPECT_EQ(key.args[4], "2");
    EXPECT_EQ(key.args[6], ".vorn-aicc-internal");
    in.bin_dir.reset();
    EXPECT_TRUE(tl::proxy::make_instance_key(in).env.empty());

    EXPECT_EQ(tl::debug(key), "InstanceKey { server: \"/opt/electron\", args: [\"/srv/usr/bin/ide-aiserver\", "
                              "\"--isExternal\", \"false\", \"--log-level\", \"2\", \"--pluginHomePathName\", "
                              "\".vorn-aicc-internal\"], env: {\"PATH\": \"/usr/bin:/bin\"}, workspace_root: \"/w\" }");
}

TEST(InstanceKey, KeyStringByProductAndMapping) {
    tl::lsp::InitializeParams p;
    p.client_info.session_id = "sess";
    EXPECT_EQ(tl::proxy::instance_key_string(p, "cid", true, false), "sess");
    EXPECT_EQ(tl::proxy::instance_key_string(p, "cid", false, true), "cid");
    EXPECT_EQ(tl::proxy::instance_key_string(p, "cid", false, false), "cid");
    p.user_id = "u1";
    EXPECT_EQ(tl::proxy::instance_key_string(p, "cid", false, false), "u1");
    EXPECT_EQ(tl::proxy::instance_key_string(p, "cid", false, true), "cid");
}

TEST(AcceptErrors, TransientOnesKeepTheListenerGoing) {
    using tl::proxy::AcceptFailure;
    EXPECT_EQ(tl::proxy::classify_accept_error(ENOTCONN), AcceptFailure::NotConnected);
    for (int e : {ECONNABORTED, EINTR, EPROTO}) EXPECT_EQ(tl::proxy::classify_accept_error(e), AcceptFailure::Transient);
    for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_EQ(tl::proxy::classify_accept_error(e), AcceptFailure::Exhausted);
    for (int e : {EBADF, EINVAL, ENOTSOCK}) EXPECT_EQ(tl::proxy::classify_accept_error(e), AcceptFailure::Fatal);
}

TEST(BindListener, LiteralResolvedAndRejectedAddresses) {
    boost::asio::io_context io;
    auto ex = io.get_executor();
    auto literal = tl::proxy::bind_listener(ex, "127.0.0.1:0");
    ASSERT_TRUE(literal);
    const auto port = std::to_string(literal->local_endpoint().port());
    // The port is taken now, literally and through the resolver.
    auto taken = tl::proxy::bind_listener(ex, "127.0.0.1:" + port);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().debug.find("kind: AddrInUse"), std::string::npos) << taken.error().debug;
    auto resolved = tl::proxy::bind_listener(ex, "localhost:0");
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->local_endpoint().address().is_loopback());

    auto bad_port = tl::proxy::bind_listener(ex, "127.0.0.1:70000");
    ASSERT_FALSE(bad_port);
    EXPECT_NE(bad_port.error().debug.find("invalid port value"), std::string::npos);
    EXPECT_FALSE(tl::proxy::bind_listener(ex, "127.0.0.1:+0"));
    auto no_host = tl::proxy::bind_listener(ex, ":24002");
    ASSERT_FALSE(no_host);
    EXPECT_NE(no_host.error().debug.find("failed to lookup address information"), std::string::npos);
    EXPECT_FALSE(tl::proxy::bind_listener(ex, "::1:24002"));  // a bare IPv6 literal is no socket address
}

}  // namespace
