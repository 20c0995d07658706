#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "protocol/fs.hpp"
#include "proxy/service.hpp"

namespace {

using tl::lsp::FsConfig;

tl::proxy::EnvGetter env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(FsSingleUser, ParsesTheFlag) {
    struct Case {
        std::string value;
        bool flag;
    };
    const std::vector<Case> cases = {
        {"true", true},   {"TRUE", true},       {"True", true},        {"7", true},
        {"+7", true},     {"2147483647", true}, {"0", false},          {"-1", false},
        {"false", false}, {"FALSE", false},     {"", false},           {"no", false},
        {"yes", false},   {" 1", false},        {"1 ", false},         {"2147483648", false},
        {"-2147483648", false}, {"+", false},   {"-", false},          {"+-1", false},
        {"00012", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(tl::proxy::parse_single_user(c.value), c.flag);
    }
}

TEST(FsConfigInit, DefaultsAndOverrides) {
    auto defaults = tl::proxy::init_fs_config(env_of({}));
    EXPECT_TRUE(defaults.single_user);
    EXPECT_EQ(defaults.client_id, "renderer");
    EXPECT_EQ(defaults.data_dir, std::filesystem::current_path().string());

    auto set = tl::proxy::init_fs_config(env_of(
        {{"ZELKO_FS_SINGLE_USER", "0"}, {"ZELKO_FS_DATA_DIR", "/data"}, {"ZELKO_FS_CLIENT_ID", "c1"}}));
    EXPECT_FALSE(set.single_user);
    EXPECT_EQ(set.data_dir, "/data");
    EXPECT_EQ(set.client_id, "c1");

    // A value that is not UTF-8 counts as unset.
    auto bad = tl::proxy::init_fs_config(env_of(
        {{"ZELKO_FS_SINGLE_USER", "\xFF"}, {"ZELKO_FS_DATA_DIR", "/d\xFF"}, {"ZELKO_FS_CLIENT_ID", "\xFF"}}));
    EXPECT_TRUE(bad.single_user);
    EXPECT_EQ(bad.data_dir, std::filesystem::current_path().string());
    EXPECT_EQ(bad.client_id, "renderer");

    EXPECT_EQ(tl::proxy::env_with_prefix(env_of({{"ZELKO_X", ""}}), "X", "d"), "");
    EXPECT_EQ(tl::proxy::env_with_prefix(env_of({}), "X", "d"), "d");
}

// Started in a directory that has since been removed, the proxy still builds its mapping.
TEST(FsConfigInit, AWorkingDirectoryThatIsGoneGivesAnEmptyPath) {
    auto here = std::filesystem::current_path();
    auto gone = std::filesystem::temp_directory_path() / ("tl-gone-" + std::to_string(::getpid()));
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    auto config = tl::proxy::init_fs_config(env_of({}));
    std::filesystem::current_path(here);
    EXPECT_EQ(config.data_dir, "");
    EXPECT_EQ(tl::proxy::init_fs_config(env_of({{"ZELKO_FS_DATA_DIR", "/data"}})).data_dir, "/data");
}

// Each bound is a whole decimal number of seconds below one day; anything else gives its default.
TEST(Settings, SecondsAreWholeDecimalsBelowOneDayOrTheDefault) {
    const struct {
        const char* value;
        std::int64_t seconds;
    } rows[] = {{"5", 5}, {"+5", 5}, {"86399", 86399}, {"86400", 30}, {"0", 30}, {"-5", 30},
                {" 5", 30}, {"5s", 30}, {"", 30}, {"99999999999", 30}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.value + "\"");
        auto s = tl::proxy::read_settings(env_of({{"ZELKO_FS_DATA_DIR", "/data"},
                                                  {"ZELKO_HANDSHAKE_TIMEOUT_SECS", row.value},
                                                  {"ZELKO_DYNAMIC_CONFIG_INTERVAL_SECS", row.value}}));
        EXPECT_EQ(s.server.handshake.count(), row.seconds);
        EXPECT_EQ(s.dynamic_config_interval.count(), row.seconds == 30 ? 270 : row.seconds);
    }
}

// What start-up reads, with nothing set.
TEST(Settings, DefaultsOfAnEmptyEnvironment) {
    auto s = tl::proxy::read_settings(env_of({}));
    EXPECT_FALSE(s.desktop);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.manager.host, "127.0.0.1");
    EXPECT_EQ(s.manager.port, "8999");
    EXPECT_EQ(s.manager_monitor_interval_secs, 15u);
    EXPECT_EQ(s.client_write_timeout.count(), 30);
    EXPECT_EQ(s.server.send.count(), 30);
    EXPECT_FALSE(s.manager_pid);
    EXPECT_FALSE(s.electron_path);
    EXPECT_EQ(s.path, "");
    // Programs started by name are still found, through the system's default search path.
    EXPECT_NE(s.exec_search_path.find("/bin"), std::string::npos);
    EXPECT_EQ(tl::proxy::read_settings(env_of({{"PATH", ""}})).exec_search_path, "");
}

TEST(FsConfigInit, WithClientId) {
    FsConfig base{"/data", "renderer", false};
    EXPECT_EQ(tl::lsp::with_client_id(base, std::nullopt).client_id, "renderer");
    auto copy = tl::lsp::with_client_id(base, "abc");
    EXPECT_EQ(copy.client_id, "abc");
    EXPECT_EQ(copy.data_dir, "/data");
    EXPECT_EQ(base.client_id, "renderer");
}

std::string mapped(const FsConfig& config, std::string_view input_json) {
    auto uri = tl::lsp::to_local_file_uri(config, boost::json::parse(input_json));
    if (!uri) return "error: " + uri.error().message();
    return tl::lsp::uri_to_string(*uri);
}

TEST(ToLocalFileUri, SingleUser) {
    const FsConfig single{"/data", "renderer", true};
    struct Case {
        std::string input, out;
    };
    const std::vector<Case> cases = {
        {R"("vscode-remote://ssh-remote%2Bbox/home/u/a.ts")", "file:///home/u/a.ts"},
        {R"("file:///Users/u/a.ts")", "file:///Users/u/a.ts"},
        {R"("file://server/share/x")", "file://server/share/x"},
        {R"("untitled:Untitled-1")", "untitled:Untitled-1"},
        {R"({"scheme":"file","authority":"","path":"/a"})", "file:///a"},
        {R"({"scheme":1,"authority":"","path":"//a"})", "//a"},  // components are not validated
        {R"({"scheme":"file","path":"/a"})", "error: Invalid URI"},
        {"5", "error: Invalid URI"},
        {R"(["file:///a"])", "error: Invalid URI"},
        {R"("-a:x")", "error: [UriError]: Scheme contains illegal characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(mapped(single, c.input), c.out);
    }
}

TEST(ToLocalFileUri, MultiUserReRootsUnderTheClientDirectory) {
    const FsConfig multi{"/data", "renderer", false};
    struct Case {
        std::string input, out;
    };
    const std::vector<Case> cases = {
        {R"("file:///Users/u/a.ts")", "file:///data/renderer/file/Users/u/a.ts"},
        {R"("file:///C:/x/y")", "file:///data/renderer/file/c%3A/x/y"},
        {R"("file:///c:/x/y")", "file:///data/renderer/file/c%3A/x/y"},
        // A file URI's authority is taken into the path (for a share) and never kept: a server reads
        // file://host/p as the path //host/p, that is /host/p, outside the client's directory.
        {R"("file://server/share/x")", "file:///data/renderer/file/server/share/x"},
        {R"("file://server/")", "file:///data/renderer/file/"},  // path of one byte: not a share
        {R"("file://%2Fdata%2Fother%2Ffile/x.ts")", "file:///data/renderer/file/data/other/file/x.ts"},
        {R"("file://tmp/x.ts")", "file:///data/renderer/file/tmp/x.ts"},
        {R"("file:///a/../../b/./c")", "file:///data/renderer/file/b/c"},
        {R"("file:///a//b/")", "file:///data/renderer/file/a/b"},
        {R"("/")", "/data/renderer/file/"},
        {R"("untitled:Untitled-1")", "untitled:/data/renderer/file/Untitled-1"},
        {R"("vscode-remote://ssh-remote%2Bbox/home/u/a.ts")", "file:///data/renderer/file/home/u/a.ts"},
        {R"("http://h/p?q=1#f")", "http://h/data/renderer/file/p?q%3D1#f"},
        {R"("file://h:%2Fetc%2Fshadow%3F/a.ts")", "file:///data/renderer/file/h%3A/etc/shadow%3F/a.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(mapped(multi, c.input), c.out);
    }
    // A data directory ending in "/" keeps its doubled slash.
    EXPECT_EQ(mapped(FsConfig{"/data/", "renderer", false}, R"("file:///x")"), "file:///data//renderer/file/x");
    EXPECT_EQ(mapped(tl::lsp::with_client_id(multi, "u7"), R"("file:///x")"), "file:///data/u7/file/x");
}

}  // namespace
