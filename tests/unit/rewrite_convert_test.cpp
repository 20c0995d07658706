#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/app_config.hpp"
#include "config/current_config.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "protocol/message.hpp"
#include "protocol/rewrite.hpp"
#include "proxy/initialize.hpp"
#include "proxy/service.hpp"
#include "test_service.hpp"

namespace {
using tl::testing::LogCapture;


namespace json = boost::json;
using namespace tl::lsp;
using namespace tl::proxy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSchemeError = "[UriError]: Scheme contains illegal characters.";


class Rewrite : public ::testing::Test {
protected:
    static Message parse(std::string_view text) {
        auto m = parse_message(text);
        EXPECT_TRUE(m) << m.error().message();
        return m ? std::move(*m) : Message{};
    }
    static std::string text(const Message& m) {
        std::string out;
        serialize_message(out, m);
        return out;
    }
    // Rewrites `in` and returns the resulting text; the status goes to `status`.
    std::string convert(std::string_view in, const FsConfig& fs, tl::Status* status = nullptr,
                        std::optional<std::string> client_id = std::nullopt) {
        Message m = parse(in);
        auto s = convert_client_message(m, client_id, with(fs));
        if (status) *status = s;
        return text(m);
    }
    // The text the message has after a parse/serialise round trip alone.
    static std::string same(std::string_view in) { return text(parse(in)); }

    // A service with the file-system mapping `fs` and the "desktop" configuration.
    Service& with(const FsConfig& fs) {
        Settings settings;
        settings.fs = fs;
        services.push_back(tl::testing::make_service(ioc.get_executor(), std::string("desktop"), std::move(settings)));
        return *services.back();
    }
    const tl::config::CommonConfig& ai_config(std::string_view region, bool internal) {
        return app_config.get_ai_config(region, internal);
    }

    boost::asio::io_context ioc;
    std::vector<std::shared_ptr<Service>> services;
    tl::config::AppConfigHolder app_config{
        [](const tl::log::Span*) { return tl::config::load_app_config_from(std::string("desktop")); }};
    const FsConfig single{"/data", "renderer", true};
    const FsConfig multi{"/data", "renderer", false};
};

TEST_F(Rewrite, HoverRequestInBothModes) {
    const std::string hover =
        R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///Users/u/a.ts"},"position":{"line":1,"character":2}}})";
    tl::Status st;
    EXPECT_EQ(convert(hover, single, &st), same(hover));
    EXPECT_TRUE(st);
    EXPECT_EQ(convert(hover, multi, &st),
              same(R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///data/renderer/file/Users/u/a.ts"},"position":{"line":1,"character":2}}})"));
    EXPECT_TRUE(st);
    // The connection's client id picks the directory.
    EXPECT_THAT(convert(hover, multi, &st, "c9"), HasSubstr("file:///data/c9/file/Users/u/a.ts"));

    // Escaped percent signs stay escaped: an escaped "%2e%2e" does not become a live ".." that
    // climbs out of the client's directory, and a name holding "%" keeps it.
    auto with_uri = [](const std::string& uri) {
        return R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{"textDocument":{"uri":")" + uri +
               R"("},"position":{"line":1,"character":2}}})";
    };
    EXPECT_EQ(convert(with_uri("file:///%252e%252e/%252e%252e/victim/a.ts"), multi, &st, "c9"),
              same(with_uri("file:///data/c9/file/%252e%252e/%252e%252e/victim/a.ts")));
    EXPECT_EQ(convert(with_uri("file:///home/u/100%25AB"), single, &st), same(with_uri("file:///home/u/100%25AB")));
    // So does a client id that holds one.
    EXPECT_THAT(convert(hover, multi, &st, "%2e%2e"), HasSubstr("file:///data/%252e%252e/file/Users/u/a.ts"));
}

TEST_F(Rewrite, DidOpenAsNotificationAndAsRequest) {
    for (std::string kind : {R"("id":3,)", ""}) {
        std::string in = R"({"jsonrpc":"2.0",)" + kind +
                         R"("method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///C:/x.ts","languageId":"ts","version":1,"text":""}}})";
        tl::Status st;
        EXPECT_THAT(convert(in, single, &st), HasSubstr(R"("uri":"file:///c%3A/x.ts")"));
        EXPECT_TRUE(st);
    }
}

TEST_F(Rewrite, TextDocumentFailuresLeaveTheMessageUnchanged) {
    struct Case {
        std::string params;
        std::vector<std::string> chain;
    };
    const std::vector<Case> cases = {
        {R"([1])", {"params must be an object"}},
        {R"({})", {"text document identifier must be an object"}},
        {R"({"textDocument":"file:///a"})", {"text document identifier must be an object"}},
        {R"({"textDocument":{}})", {"text document identifier must have a uri"}},
        {R"({"textDocument":{"uri":5}})", {"text document identifier uri must be a string"}},
        {R"({"textDocument":{"uri":"-a:x"}})", {"transform uri", "transform uri", kSchemeError}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        std::string in = R"({"jsonrpc":"2.0","id":"r","method":"code/get_completion","params":)" + c.params + "}";
        tl::Status st;
        EXPECT_EQ(convert(in, multi, &st), same(in));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().chain(), c.chain);
    }
}

// Params that arrived as text have their document URI rewritten in the text where the text tells
// the answer exactly; everywhere else the tree decides. Both must end in the same value, status
// and log lines; the text road keeps the rest of the params byte for byte.
TEST_F(Rewrite, TextDocumentUriOnTheTextMatchesTheTree) {
    const std::string a = "file:///data/renderer/file/Users/u/a.ts";
    std::string many = "{";
    for (int i = 0; i < 100; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    struct Case {
        std::string params;
        std::string expected;            // params as written afterwards; empty on error
        std::vector<std::string> chain;  // the error, when failing
    };
    const std::vector<Case> cases = {
        // On the text or on the tree, the same compact text.
        {R"({ "textDocument" : { "uri" : "file:///Users/u/a.ts" , "version":1.50 } ,"n":123456789012345678901234, "s":"\u00e9\/"})",
         R"({"textDocument":{"uri":")" + a + R"(","version":1.5},"n":1.2345678901234569e+23,"s":"é/"})"},
        {R"({"textDocument":{"uri":"file:\/\/\/Users\/u\/a\u002ets"},"x":[1 , 2]})",
         R"({"textDocument":{"uri":")" + a + R"("},"x":[1,2]})"},
        {R"({"textDocument":{"uri":"file:///Users/u/a.ts","text":"a","text":"b"},"p":1,"p":2})",
         R"({"textDocument":{"uri":")" + a + R"(","text":"b"},"p":2})"},
        {R"({"s":"\"textDocument\":{\"uri\":\"x\"}","a":{"textDocument":{"uri":"file:///x"}},"textDocument":{"uri":"file:///Users/u/a.ts"}})",
         R"({"s":"\"textDocument\":{\"uri\":\"x\"}","a":{"textDocument":{"uri":"file:///x"}},"textDocument":{"uri":")" + a + R"("}})"},
        // Many members: found by a walk over the text.
        {many + R"(,"textDocument":{"uri":"file:///Users/u/a.ts"}})", many + R"(,"textDocument":{"uri":")" + a + R"("}})"},
        // Names written with escapes or given twice at those levels: the tree decides.
        {R"({"text\u0044ocument":{"uri":"file:///Users/u/a.ts"}, "k" : 1})",
         R"({"textDocument":{"uri":")" + a + R"("},"k":1})"},
        {R"({"textDocument":{"\u0075ri":"file:///Users/u/a.ts"}, "k" : 1})",
         R"({"textDocument":{"uri":")" + a + R"("},"k":1})"},
        {R"({"textDocument":{"uri":"file:///Users/u/b.ts"}, "textDocument":{"uri":"file:///Users/u/a.ts"}})",
         R"({"textDocument":{"uri":")" + a + R"("}})"},
        {R"({"textDocument":{"uri":"file:///Users/u/b.ts", "uri":"file:///Users/u/a.ts"}})",
         R"({"textDocument":{"uri":")" + a + R"("}})"},
        // Failures, with the tree's errors; the params stay as they were.
        {R"([ 1 ])", "", {"params must be an object"}},
        {R"({ "a" : 1 })", "", {"text document identifier must be an object"}},
        {R"({"textDocument": [ "file:///a" ]})", "", {"text document identifier must be an object"}},
        {R"({"textDocument":{ }})", "", {"text document identifier must have a uri"}},
        {R"({"textDocument":{"uri": 5.0}})", "", {"text document identifier uri must be a string"}},
        {R"({"textDocument":{"uri":"file:///a","uri":null}})", "", {"text document identifier uri must be a string"}},
        {R"({"textDocument":{"uri":"-a:\u0078"}})", "", {"transform uri", "transform uri", kSchemeError}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string in = R"({"jsonrpc":"2.0","method":"textDocument/hover","params":)" + c.params + R"(,"id":1})";
        Message on_text = parse(in);
        Message on_tree = parse(in);
        (void)std::get<Request>(on_tree).params.edit();
        tl::Status text_status, tree_status;
        std::vector<std::string> text_lines, tree_lines;
        {
            LogCapture log;
            text_status = convert_client_message(on_text, std::nullopt, with(multi), {});
            text_lines = log.untimed_lines();
        }
        {
            LogCapture log;
            tree_status = convert_client_message(on_tree, std::nullopt, with(multi), {});
            tree_lines = log.untimed_lines();
        }
        EXPECT_EQ(text_lines, tree_lines);
        EXPECT_EQ(std::get<Request>(on_text).params.get(), std::get<Request>(on_tree).params.get());
        if (c.chain.empty()) {
            ASSERT_TRUE(text_status) << text_status.error().report();
            EXPECT_TRUE(tree_status);
            EXPECT_EQ(text(on_text), R"({"jsonrpc":"2.0","method":"textDocument/hover","params":)" + c.expected + R"(,"id":1})");
            EXPECT_EQ(text(on_text), text(on_tree));
        } else {
            ASSERT_FALSE(text_status);
            ASSERT_FALSE(tree_status);
            EXPECT_EQ(text_status.error().chain(), c.chain);
            EXPECT_EQ(tree_status.error().chain(), c.chain);
            auto whole = parse_json(in);
            ASSERT_TRUE(whole);
            EXPECT_EQ(text(on_text), to_json_text(*whole));
            EXPECT_EQ(text(on_tree), to_json_text(*whole));
        }
    }
}

// A member given twice is still found, at the same place, when the params are read after their
// URI was rewritten in the text (a longer URI moves what follows on its line).
TEST_F(Rewrite, RepeatedMembersKeepTheirPositionsAfterTheUriChanged) {
    const std::string in =
        "{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didOpen\",\n  \"params\":{\"textDocument\":{\"uri\":\"file:///Users/u/a.ts\","
        "\"text\":\"\",\"text\":\"x\"},\n\"p\":1, \"p\":2}}";
    auto whole = parse_json(in);
    ASSERT_TRUE(whole);
    const auto& params = whole->at("params").as_object();
    Message m = parse(in);
    ASSERT_TRUE(convert_client_message(m, std::nullopt, with(multi), {}));
    ASSERT_THAT(text(m), HasSubstr("file:///data/renderer/file/Users/u/a.ts"));
    const auto& read = std::get<Notification>(m).params.get().as_object();
    for (auto [obj, got, name] : {std::tuple{&params.at("textDocument").as_object(), &read.at("textDocument").as_object(), "text"},
                                  std::tuple{&params, &read, "p"}}) {
        SCOPED_TRACE(name);
        const RepeatedMember* want = repeated_member(*obj, name);
        const RepeatedMember* have = repeated_member(*got, name);
        ASSERT_TRUE(want && have);
        EXPECT_NE(want->line, 0u);
        EXPECT_EQ(have->line, want->line);
        EXPECT_EQ(have->column, want->column);
    }
}

TEST_F(Rewrite, ProcessExecCwd) {
    struct Case {
        std::string params;
        const FsConfig* fs;
        std::string expected_params;  // empty: unchanged
        std::string error;            // empty: success
    };
    const std::vector<Case> cases = {
        {R"({"command":"ls","cwd":"file:///Users/u/proj"})", &single, R"({"command":"ls","cwd":"/Users/u/proj"})", ""},
        {R"({"cwd":"file:///Users/u/proj"})", &multi, R"({"cwd":"/data/renderer/file/Users/u/proj"})", ""},
        // A directory, not a URI: what the URI escapes is decoded.
        {R"({"cwd":"file:///Users/u/My%20Project/100%25/%E5%BC%A0"})", &single,
         R"({"cwd":"/Users/u/My Project/100%/张"})", ""},
        {R"({"cwd":"/Users/u/My Project/100%"})", &single, R"({"cwd":"/Users/u/My Project/100%"})", ""},
        {R"({"cwd":"vscode-remote://ssh-remote%2Bbox/home/u"})", &single, R"({"cwd":"/home/u"})", ""},
        {R"({})", &single, "", ""},
        {R"({"cwd":5})", &single, "", "cwd must be a strin"},
        {R"({"cwd":null})", &single, "", "cwd must be a strin"},
        {R"("x")", &single, "", "params must be an object"},
        {R"({"cwd":"-a:x"})", &single, "", "transform uri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto req = [](const std::string& p) {
            return R"({"jsonrpc":"2.0","id":7,"method":"process/exec","params":)" + p + "}";
        };
        LogCapture log(tl::testing::kConfigLogFilter);
        tl::Status st;
        EXPECT_EQ(convert(req(c.params), *c.fs, &st), same(req(c.expected_params.empty() ? c.params : c.expected_params)));
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().report();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        }
        if (c.params == "{}") {
            EXPECT_THAT(log.all(), HasSubstr("cwd not exist in params"));
        }
    }
}

TEST_F(Rewrite, WorkspaceFolderChanges) {
    const std::string in =
        R"({"jsonrpc":"2.0","id":2,"method":"workspace/didChangeWorkspaceFolders","params":{"event":{"added":[{"uri":"file:///a","name":"a"},{"uri":"file:///b","name":"b"}],"removed":[{"uri":"file:///r","name":"r"}]},"extra":1}})";
    tl::Status st;
    EXPECT_EQ(convert(in, multi, &st),
              same(R"({"jsonrpc":"2.0","id":2,"method":"workspace/didChangeWorkspaceFolders","params":{"event":{"added":[{"uri":"file:///data/renderer/file/a","name":"a"},{"uri":"file:///data/renderer/file/b","name":"b"}],"removed":[{"uri":"file:///r","name":"r"}]},"extra":1}})"));
    EXPECT_TRUE(st);

    // The array forms of the params, the event and a folder.
    const std::string arrays =
        R"({"jsonrpc":"2.0","id":2,"method":"workspace/didChangeWorkspaceFolders","params":[[[["file:///a","a"]],[]]]})";
    EXPECT_EQ(convert(arrays, multi, &st),
              same(R"({"jsonrpc":"2.0","id":2,"method":"workspace/didChangeWorkspaceFolders","params":[[[["file:///data/renderer/file/a","a"]],[]]]})"));
    EXPECT_TRUE(st) << st.error().report();

    // One bad folder: no folder is rewritten.
    const std::string bad =
        R"({"jsonrpc":"2.0","id":2,"method":"workspace/didChangeWorkspaceFolders","params":{"event":{"added":[{"uri":"file:///a","name":"a"},{"uri":"-a:x","name":"b"}],"removed":[]}}})";
    EXPECT_EQ(convert(bad, multi, &st), same(bad));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().chain(), ElementsAre("transform workspace folder uri", "transform uri", kSchemeError));

    const std::string unreadable =
        R"({"jsonrpc":"2.0","id":2,"method":"workspace/didChangeWorkspaceFolders","params":{"added":[]}})";
    EXPECT_EQ(convert(unreadable, multi, &st), same(unreadable));
    EXPECT_FALSE(st);
}

TEST_F(Rewrite, AcceptCompletionUrl) {
    auto req = [](const std::string& p) {
        return R"({"jsonrpc":"2.0","id":4,"method":"code/accept_completion","params":)" + p + "}";
    };
    tl::Status st;
    EXPECT_EQ(convert(req(R"({"url":"file:///x/y.ts","n":1})"), multi, &st),
              same(req(R"({"url":"file:///data/renderer/file/x/y.ts","n":1})")));
    EXPECT_TRUE(st);
    EXPECT_EQ(convert(req(R"({"uri":"file:///x"})"), multi, &st), same(req(R"({"uri":"file:///x"})")));
    EXPECT_EQ(st.error().message(), "request params must have a uri");
    EXPECT_EQ(convert(req(R"({"url":1})"), multi, &st), same(req(R"({"url":1})")));
    EXPECT_EQ(st.error().message(), "text document identifier uri must be a string");
    EXPECT_EQ(convert(req(R"({"url":"-a:x"})"), multi, &st), same(req(R"({"url":"-a:x"})")));
    EXPECT_THAT(st.error().chain(), ElementsAre("transform uri", "transform uri", kSchemeError));
}

TEST_F(Rewrite, ClientResponses) {
    tl::Status st;
    auto resp = [](const std::string& r) { return R"({"jsonrpc":"2.0","id":"s1","result":)" + r + "}"; };
    EXPECT_EQ(convert(resp(R"(["file:///a",7,"-x:y"])"), multi, &st),
              same(resp(R"(["file:///data/renderer/file/a",7,"-x:y"])")));
    EXPECT_TRUE(st);
    EXPECT_EQ(convert(resp(R"({"uri":"file:///a","other":1})"), multi, &st),
              same(resp(R"({"uri":"file:///data/renderer/file/a","other":1})")));
    EXPECT_EQ(convert(resp(R"("file:///a")"), multi, &st), same(resp(R"("file:///a")")));
    EXPECT_EQ(convert(resp(R"({"uri":7})"), multi, &st), same(resp(R"({"uri":7})")));
    EXPECT_TRUE(st);
    EXPECT_EQ(convert(resp(R"({"uri":"-x:y"})"), multi, &st), same(resp(R"({"uri":"-x:y"})")));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().chain(), ElementsAre("transform uri", "transform uri", kSchemeError));

    const std::string error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"file:///a"}})";
    EXPECT_EQ(convert(error, multi, &st), same(error));
    EXPECT_TRUE(st);
}

TEST_F(Rewrite, OtherMethodsPassUnchanged) {
    for (std::string in : {
             R"({"jsonrpc":"2.0","id":1,"method":"shutdown","params":null})",
             R"({"jsonrpc":"2.0","method":"initialize","params":{"rootUri":"file:///a"}})",
             R"({"jsonrpc":"2.0","method":"process/exec","params":{"cwd":"file:///a"}})",
             R"({"jsonrpc":"2.0","id":1,"method":"workspace/symbol","params":{"textDocument":{"uri":"file:///a"}}})",
         }) {
        SCOPED_TRACE(in);
        tl::Status st;
        EXPECT_EQ(convert(in, multi, &st), same(in));
        EXPECT_TRUE(st);
    }
    EXPECT_EQ(ioc.poll(), 0u);  // no configuration was stored
}

TEST_F(Rewrite, NotificationLineHidesHeaderSecrets) {
    LogCapture log(tl::testing::kConfigLogFilter);
    const std::string in =
        R"({"jsonrpc":"2.0","method":"common/update_header","params":{"region":"cn","headers":{"x-ide-token":"s3cr3t","x-other":"v"}}})";
    tl::Status st;
    EXPECT_EQ(convert(in, single, &st), same(in));  // the server still gets the header itself
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr(R"(DEBUG tessaloom_proxy::tessaloom_server_protocol::ext::uri_converter: notification: Notification { jsonrpc: Version, method: "common/update_header", params: Object {"region": String("cn"), "headers": )"));
    EXPECT_THAT(log.lines()[0], HasSubstr("<redacted>"));
    EXPECT_THAT(log.lines()[0], HasSubstr(R"("x-other": String("v"))"));
    EXPECT_THAT(log.lines()[0], Not(HasSubstr("s3cr3t")));
}

// ---- initialize ----------------------------------------------------------------------------

std::string initialize(const std::string& client_info, const std::string& root = "file:///Users/u/proj",
                       const std::string& folder = "file:///Users/u/proj") {
    return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"processId":12,"clientInfo":)" + client_info +
           R"(,"rootUri":")" + root + R"(","workspaceFolders":[{"uri":")" + folder + R"(","name":"proj"}]}})";
}

TEST_F(Rewrite, InitializeFillsClientInfoFromTheRegion) {
    LogCapture log(tl::testing::kConfigLogFilter);
    Message m = parse(initialize(
        R"({"xAppId":"old","sessionID":"s","domain":"d","versionCode":99,"header":{"x-ide-token":"s3cr3t","a":"b"}})"));
    Service& service = with(multi);
    auto st = convert_client_message(m, std::nullopt, service);
    ASSERT_TRUE(st) << st.error().report();

    const auto& cn = ai_config("cn", false);
    const auto& params = std::get<Request>(m).params.get().as_object();
    const auto& info = params.at("clientInfo").as_object();
    EXPECT_EQ(info.at("xAppId"), json::value(cn.api.app_id));
    EXPECT_EQ(info.at("domain"), json::value(cn.api.host_dcdn));
    EXPECT_EQ(info.at("versionCode"), json::value(3));
    EXPECT_EQ(to_json_text(info.at("header")), R"({"x-ide-token":"s3cr3t","a":"b","x-ide-version-code":20250421})");
    EXPECT_EQ(params.at("rootUri"), json::value("file:///data/renderer/file/Users/u/proj"));
    EXPECT_EQ(params.at("workspaceFolders").as_array()[0].as_object().at("uri"),
              json::value("file:///data/renderer/file/Users/u/proj"));

    const std::string lines = log.all();
    EXPECT_THAT(lines, HasSubstr(" INFO tessaloom_proxy::tessaloom_server_protocol::ext::uri_converter: is_external: None, region: cn\n"));
    EXPECT_THAT(lines, HasSubstr("init_params: InitializeParams {"));
    EXPECT_THAT(lines, HasSubstr("<redacted>"));
    EXPECT_THAT(lines, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(lines, HasSubstr("--------- proxy pid: " + std::to_string(::getpid()) + " ------------"));

    // The region's record becomes the current one, through a task of its own.
    EXPECT_GT(ioc.run(), 0u);
    EXPECT_EQ(service.current_ai_config->get(), cn);
}

TEST_F(Rewrite, InitializeRegionAndInternalFlag) {
    struct Case {
        std::string client_info;
        std::string region;
        bool internal;
        std::string log;
    };
    const std::vector<Case> cases = {
        {R"({"xAppId":"","sessionID":"s"})", "cn", false, "is_external: None, region: cn"},
        {R"({"xAppId":"","sessionID":"s","isIDEExternal":false})", "cn", true, "is_external: Some(false), region: cn"},
        {R"({"xAppId":"","sessionID":"s","isIDEExternal":true,"region":"us"})", "us", false,
         "is_external: Some(true), region: us"},
        {R"({"xAppId":"","sessionID":"s","isIDEExternal":false,"region":"sg"})", "sg", true,
         "is_external: Some(false), region: sg"},
        {R"({"xAppId":"","sessionID":"s","region":""})", "", false, "is_external: None, region: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_info);
        LogCapture log(tl::testing::kConfigLogFilter);
        Message m = parse(initialize(c.client_info));
        Service& service = with(single);
        ASSERT_TRUE(convert_client_message(m, std::nullopt, service));
        const auto& expected = ai_config(c.region, c.internal);
        const auto& info = std::get<Request>(m).params.get().as_object().at("clientInfo").as_object();
        EXPECT_EQ(info.at("domain"), json::value(expected.api.host_dcdn));
        EXPECT_THAT(log.all(), HasSubstr(c.log));
        ioc.run();
        ioc.restart();
        EXPECT_EQ(service.current_ai_config->get(), expected);
    }
}

TEST_F(Rewrite, InitializeHeaderThatIsNotAnObjectIsKept) {
    Message m = parse(initialize(R"({"xAppId":"","sessionID":"s","header":"h"})"));
    ASSERT_TRUE(convert_client_message(m, std::nullopt, with(single)));
    EXPECT_EQ(std::get<Request>(m).params.get().at("clientInfo").at("header"), json::value("h"));
    Message n = parse(initialize(R"({"xAppId":"","sessionID":"s"})"));
    ASSERT_TRUE(convert_client_message(n, std::nullopt, with(single)));
    EXPECT_EQ(to_json_text(std::get<Request>(n).params.get().at("clientInfo").at("header")),
              R"({"x-ide-version-code":20250421})");
}

TEST_F(Rewrite, InitializeFailures) {
    struct Case {
        std::string name;
        std::string in;
        std::string outer;
        bool stores;  // the configuration lookup and store happened before the failure
    };
    const std::vector<Case> cases = {
        {"params do not read", initialize(R"({"sessionID":"s"})"), "parse `initialize` request params", false},
        {"bad root uri", initialize(R"({"xAppId":"","sessionID":"s"})", "-a:x"),
         "transform root uri", false},
        {"bad folder uri",
         initialize(R"({"xAppId":"","sessionID":"s"})", "file:///Users/u/proj", "file:////x"),
         "transform workspace folder uri", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tl::Status st;
        EXPECT_EQ(convert(c.in, multi, &st), same(c.in));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.outer);
        EXPECT_EQ(ioc.run() > 0, c.stores);
        ioc.restart();
    }
}

// ---- small helpers -------------------------------------------------------------------------

TEST(HasTextDocumentUri, TheFortyTwoMethods) {
    const std::vector<std::string> methods = {
        "textDocument/codeAction", "textDocument/didAccess", "textDocument/prepareCallHierarchy",
        "textDocument/codeLens", "textDocument/documentColor", "textDocument/prepareRename",
        "textDocument/colorPresentation", "textDocument/documentHighlight", "textDocument/prepareTypeHierarchy",
        "textDocument/completion", "textDocument/documentLink", "textDocument/rangeFormatting",
        "textDocument/declaration", "textDocument/documentSymbol", "textDocument/references",
        "textDocument/definition", "textDocument/foldingRange", "textDocument/rename",
        "textDocument/diagnostic", "textDocument/formatting", "textDocument/selectionRange",
        "textDocument/didChange", "textDocument/hover", "textDocument/semanticTokens/full",
        "textDocument/didClose", "textDocument/implementation", "textDocument/semanticTokens/full/delta",
        "textDocument/didCreate", "textDocument/inlayHint", "textDocument/semanticTokens/range",
        "textDocument/didDelete", "textDocument/inlineValue", "textDocument/signatureHelp",
        "textDocument/didOpen", "textDocument/linkedEditingRange", "textDocument/typeDefinition",
        "textDocument/didSave", "textDocument/moniker", "textDocument/willSave",
        "textDocument/onTypeFormatting", "textDocument/willSaveWaitUntil", "code/get_completion",
    };
    ASSERT_EQ(methods.size(), 42u);
    for (const auto& m : methods) EXPECT_TRUE(has_text_document_uri(m)) << m;
    for (std::string m : {"textDocument/Hover", "textDocument/hover ", "textDocument/", "code/accept_completion",
                          "initialize", "textDocument/semanticTokens", ""}) {
        EXPECT_FALSE(has_text_document_uri(m)) << m;
    }
}

TEST(IsDesktop, ExactValueOnly) {
    struct Case {
        const char* value;  // nullptr: unset
        bool desktop;
    };
    for (Case c : {Case{"desktop", true}, Case{"Desktop", false}, Case{"desktop ", false}, Case{"", false},
                   Case{nullptr, false}}) {
        auto env = [&c](const std::string& name) -> std::optional<std::string> {
            if (name == "ZELKO_PRODUCT_TYPE" && c.value) return std::string(c.value);
            if (name == "ZELKO_FS_DATA_DIR") return std::string("/data");
            return std::nullopt;
        };
        EXPECT_EQ(read_settings(env).desktop, c.desktop) << (c.value ? c.value : "unset");
    }
}

}  // namespace
