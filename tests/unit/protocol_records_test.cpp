#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/debug.hpp"
#include "json/json.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"

namespace {

using namespace tl::lsp;

boost::json::value json_of(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : boost::json::value();
}

constexpr std::string_view client_info_min = R"({"xAppId":"app","sessionID":"sess"})";
constexpr std::string_view client_info_min_written =
    R"({"version":null,"channel":null,"domain":null,"envId":null,"isProd":null,"ideVersion":null,)"
    R"("extensionVersion":null,"isSSHRemote":null,"xAppId":"app","sessionID":"sess",)"
    R"("isIDEExternal":null,"header":null,"disableRemoteLog":null,"region":null,"duvConfig":null,)"
    R"("versionCode":null})";

std::string params_with(std::string_view members) {
    std::string out = "{\"clientInfo\":";
    out += client_info_min;
    if (!members.empty()) {
        out += ',';
        out += members;
    }
    out += '}';
    return out;
}

// Reads InitializeParams and writes them back, or gives the error report.
std::string init_round_trip(std::string_view text) {
    auto p = read_initialize_params(json_of(text));
    if (!p) return "error: " + p.error().report();
    return to_json_text(to_json(*p));
}

TEST(InitializeParamsRecord, ReadWriteTable) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string ci = std::string(client_info_min_written);
    const Case cases[] = {
        // Absent members: processId and rootUri written as null, the others left out.
        {params_with(""), R"({"processId":null,"clientInfo":)" + ci + R"(,"rootUri":null})"},
        {params_with(R"("processId":null,"trace":null,"userId":null)"),
         R"({"processId":null,"clientInfo":)" + ci + R"(,"rootUri":null})"},
        // Present members in table order; unknown members dropped.
        {params_with(R"("capabilities":{},"workspaceFolders":[{"uri":"file:///w","name":"w"}],)"
                     R"("trace":"verbose","rootUri":"file:///w","rootPath":"/w","locale":"en",)"
                     R"("userId":"u","processId":4294967295)"),
         R"({"processId":4294967295,"userId":"u","clientInfo":)" + ci +
             R"(,"locale":"en","rootPath":"/w","rootUri":"file:///w","trace":"verbose",)"
             R"("workspaceFolders":[{"uri":"file:///w","name":"w"}]})"},
        {params_with(R"("workspaceFolders":[])"), R"({"processId":null,"clientInfo":)" + ci + R"(,"rootUri":null})"},
        {params_with(R"("trace":"off")"), R"({"processId":null,"clientInfo":)" + ci + R"(,"rootUri":null,"trace":"off"})"},
        // Array form: members by position, all present but the defaulted last one.
        {std::string(R"([1,"u",)") + std::string(client_info_min) + R"(,"en",null,null,"messages"])",
         R"({"processId":1,"userId":"u","clientInfo":)" + ci + R"(,"locale":"en","rootUri":null,"trace":"messages"})"},
        // Errors.
        {R"({"processId":1})", "error: missing field `clientInfo`"},
        {R"({"clientInfo":null})", "error: invalid type: null, expected struct ClientInfo"},
        {R"({"clientInfo":{"xAppId":"a"}})", "error: missing field `sessionID`"},
        {R"({"clientInfo":{"sessionID":"s"}})", "error: missing field `xAppId`"},
        {params_with(R"("processId":-1)"), "error: invalid value: integer `-1`, expected u32"},
        {params_with(R"("processId":4294967296)"), "error: invalid value: integer `4294967296`, expected u32"},
        {params_with(R"("processId":1.0)"), "error: invalid type: floating point `1.0`, expected u32"},
        {params_with(R"("workspaceFolders":null)"), "error: invalid type: null, expected a sequence"},
        {params_with(R"("workspaceFolders":[{"uri":"x"}])"), "error: missing field `name`"},
        {params_with(R"("trace":"Verbose")"),
         "error: unknown variant `Verbose`, expected one of `off`, `messages`, `verbose`"},
        {params_with(R"("locale":5)"), "error: invalid type: integer `5`, expected a string"},
        {R"([1,"u"])", "error: invalid length 2, expected struct InitializeParams with 8 elements"},
        {std::string(R"([1,"u",)") + std::string(client_info_min) + R"(,"en",null,null,"off",[],9])",
         "error: invalid length 9, expected fewer elements in array"},
        {R"("x")", R"(error: invalid type: string "x", expected struct InitializeParams)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(init_round_trip(c.input), c.expected);
    }
}

TEST(ClientInfoRecord, AllMembers) {
    std::string text =
        R"({"version":"1","channel":"c","domain":"d","envId":"e","isProd":true,"ideVersion":"i",)"
        R"("extensionVersion":"x","isSSHRemote":false,"xAppId":"app","sessionID":"sess",)"
        R"("isIDEExternal":true,"header":{"x-ide-version-code":"3"},"disableRemoteLog":false,)"
        R"("region":"sg","duvConfig":[1],"versionCode":2147483647})";
    auto p = read_initialize_params(json_of(params_with("").replace(14, client_info_min.size(), text)));
    ASSERT_TRUE(p) << p.error().report();
    EXPECT_EQ(to_json_text(to_json(p->client_info)), text);
    EXPECT_EQ(p->client_info.version_code, 2147483647);

    auto over = read_initialize_params(json_of(params_with("").replace(
        14, client_info_min.size(), R"({"xAppId":"a","sessionID":"s","versionCode":2147483648})")));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().report(), "invalid value: integer `2147483648`, expected i32");

    auto null_header = read_initialize_params(json_of(params_with("").replace(
        14, client_info_min.size(), R"({"xAppId":"a","sessionID":"s","header":null,"duvConfig":null})")));
    ASSERT_TRUE(null_header);
    EXPECT_FALSE(null_header->client_info.header);
    EXPECT_FALSE(null_header->client_info.duv_config);
}

TEST(ClientInfoRecord, DebugFormRedactsSecretHeaders) {
    ClientInfo c;
    c.x_app_id = "app";
    c.session_id = "sess";
    c.is_ssh_remote = true;
    c.header = json_of(
        R"({"x-ide-version-code":"3","X-Auth-Token":"t0p","Cookie":"c=1","apiKey":"k","x-secret":"s",)"
        R"("Password":"p","authorization":"Bearer b","nested":{"token":"n"}})");
    std::string text = tl::debug(c);
    EXPECT_EQ(text,
              R"(ClientInfo { version: None, channel: None, domain: None, env_id: None, is_prod: None, )"
              R"(ide_version: None, extension_version: None, is_s_s_h_remote: Some(true), x_app_id: "app", )"
              R"(session_i_d: "sess", is_i_d_e_external: None, header: Some(Object {"x-ide-version-code": )"
              R"(String("3"), "X-Auth-Token": <redacted>, "Cookie": <redacted>, "apiKey": <redacted>, )"
              R"("x-secret": <redacted>, "Password": <redacted>, "authorization": <redacted>, )"
              R"("nested": Object {"token": <redacted>}}), disable_remote_log: None, region: None, )"
              R"(duv_config: None, version_code: None })");
    for (std::string_view secret : {"t0p", "c=1", "\"k\"", "Bearer", "\"p\"", "\"n\""}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    std::string header;
    debug_fmt_header(header, json_of(R"({"token":"abc","x":"y"})"));
    EXPECT_EQ(header, R"(Object {"token": <redacted>, "x": String("y")})");
}

TEST(InitializeParamsRecord, DebugForm) {
    auto p = read_initialize_params(json_of(params_with(
        R"("processId":7,"trace":"verbose","workspaceFolders":[{"uri":"file:///w","name":"w"}])")));
    ASSERT_TRUE(p);
    std::string text = tl::debug(*p);
    EXPECT_TRUE(text.starts_with("InitializeParams { process_id: Some(7), user_id: None, client_info: ClientInfo { version: None,"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(, locale: None, root_path: None, root_uri: None, trace: Some(Verbose), )"
                               R"(workspace_folders: [WorkspaceFolder { uri: "file:///w", name: "w" }] })"))
        << text;
}

TEST(InitializeResultRecord, ReadWrite) {
    auto r = read_initialize_result(json_of(R"({"capabilities":{"a":1},"other":1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json_text(to_json(*r)), R"({"capabilities":{"a":1},"serverAlreayExist":null})");
    r->server_alreay_exist = true;
    r->server_info = ServerInfo{"srv", std::nullopt};
    EXPECT_EQ(to_json_text(to_json(*r)),
              R"({"capabilities":{"a":1},"serverInfo":{"name":"srv","version":null},"serverAlreayExist":true})");
    auto null_caps = read_initialize_result(json_of(R"({"capabilities":null,"serverInfo":{"name":"n","version":"1"}})"));
    ASSERT_TRUE(null_caps);
    EXPECT_EQ(null_caps->server_info->version, "1");
    EXPECT_EQ(read_initialize_result(json_of(R"({"serverInfo":{"name":"n"}})")).error().report(),
              "missing field `capabilities`");
    EXPECT_EQ(read_initialize_result(json_of(R"({"capabilities":{},"serverInfo":{}})")).error().report(),
              "missing field `name`");
}

TEST(NotificationRecords, ReadTable) {
    auto open = read_did_open_params(json_of(
        R"({"textDocument":{"uri":"file:///a","languageId":"cpp","version":18446744073709551615,"text":"x"}})"));
    ASSERT_TRUE(open) << open.error().report();
    EXPECT_EQ(open->text_document.version, 18446744073709551615ull);
    EXPECT_EQ(to_json_text(to_json(*open)),
              R"({"textDocument":{"uri":"file:///a","languageId":"cpp","version":18446744073709551615,"text":"x"}})");
    EXPECT_EQ(read_did_open_params(json_of(
                  R"({"textDocument":{"uri":"u","languageId":"c","version":-1,"text":""}})"))
                  .error()
                  .report(),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_did_open_params(json_of(R"({"textDocument":{"uri":"u","version":1,"text":""}})")).error().report(),
              "missing field `languageId`");
    auto open_array = read_did_open_params(json_of(R"([["u","c",2,"t"]])"));
    ASSERT_TRUE(open_array);
    EXPECT_EQ(open_array->text_document.text, "t");

    auto close = read_did_close_params(json_of(R"({"textDocument":{"uri":"file:///a"}})"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text_document.uri, "file:///a");
    EXPECT_FALSE(read_did_close_params(json_of(R"({"textDocument":{}})")));
    EXPECT_EQ(read_did_close_params(json_of(R"([[]])")).error().report(),
              "invalid length 0, expected struct TextDocumentIdentifier with 1 element");

    auto change = read_did_change_workspace_folders_params(
        json_of(R"({"event":{"added":[{"uri":"a","name":"A"}],"removed":[]}})"));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->event.added.size(), 1u);
    EXPECT_EQ(read_did_change_workspace_folders_params(json_of(R"({"event":{"added":[]}})")).error().report(),
              "missing field `removed`");

    auto exec = read_execute_command_params(json_of(R"({"command":"ls","arguments":["-l","/"],"cwd":null})"));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->arguments, (std::vector<std::string>{"-l", "/"}));
    EXPECT_FALSE(exec->cwd);
    EXPECT_EQ(read_execute_command_params(json_of(R"({"command":"ls","arguments":["-l",1]})")).error().report(),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_workspace_folder(json_of(R"({"name":"n"})")).error().report(), "missing field `uri`");
}

// A field given twice fails each record, also when the record is read from the params of a parsed
// message; names the records skip and values of any kind do not count.
TEST(Records, DuplicateFields) {
    using Reader = std::function<tl::Status(const boost::json::value&)>;
    auto status = [](auto read) -> Reader {
        return [read](const boost::json::value& v) -> tl::Status {
            auto r = read(v);
            if (!r) return tl::fail(std::move(r.error()));
            return {};
        };
    };
    const Reader init = status(read_initialize_params), result = status(read_initialize_result),
                 open = status(read_did_open_params), close = status(read_did_close_params),
                 change = status(read_did_change_workspace_folders_params),
                 exec = status(read_execute_command_params), folder = status(read_workspace_folder);
    const std::string ci = std::string(client_info_min);
    struct Case {
        const Reader* read;
        std::string text;
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {&init, R"({"processId":1,"clientInfo":)" + ci + R"(,"processId":2})", "duplicate field `processId`"},
        {&init, R"({"clientInfo":{"xAppId":"a","sessionID":"s","xAppId":"b"}})", "duplicate field `xAppId`"},
        {&init, R"({"clientInfo":)" + ci + R"(,"workspaceFolders":[{"uri":"u","name":"n","uri":"v"}]})",
         "duplicate field `uri`"},
        {&init, R"({"clientInfo":)" + ci + R"(,"trace":"off","trace":"off"})", "duplicate field `trace`"},
        {&result, R"({"capabilities":{},"capabilities":null})", "duplicate field `capabilities`"},
        {&result, R"({"capabilities":{},"serverInfo":{"name":"a","version":"1","name":"b"}})",
         "duplicate field `name`"},
        {&open, R"({"textDocument":{"uri":"u","languageId":"c","version":1,"text":"","text":"x"}})",
         "duplicate field `text`"},
        {&open, R"({"textDocument":{"uri":"u","languageId":"c","version":1,"text":""},"textDocument":{}})",
         "duplicate field `textDocument`"},
        {&close, R"({"textDocument":{"uri":"a","uri":"b"}})", "duplicate field `uri`"},
        {&change, R"({"event":{"added":[],"removed":[],"added":[]}})", "duplicate field `added`"},
        {&exec, R"({"command":"ls","cwd":"/","command":"rm"})", "duplicate field `command`"},
        {&folder, R"({"uri":"u","name":"n","name":"m"})", "duplicate field `name`"},
        // Not duplicates of a field that the record reads.
        {&init, R"({"clientInfo":)" + ci + R"(,"capabilities":{},"capabilities":{}})", ""},
        {&init, R"({"clientInfo":{"xAppId":"a","sessionID":"s","header":{"k":1,"k":2}}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_json(c.text);
        ASSERT_TRUE(v);
        auto got = (*c.read)(*v);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error().report();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().report(), c.error);
        }
        // The same params inside a message, moved out of its tree.
        auto m = parse_message(R"({"jsonrpc":"2.0","method":"m","params":)" + c.text + "}");
        ASSERT_TRUE(m);
        const tl::lsp::Message moved = std::move(*m);
        EXPECT_EQ((*c.read)(std::get<Notification>(moved).params.get()).has_value(), c.error.empty());
    }
}

TEST(Records, RepeatedMemberPosition) {
    auto v = parse_json("{\"a\":1,\n \"b\":{\"c\":1, \"c\":2},\"a\":3, \"a\":4, \"\\u0061\":5}");
    ASSERT_TRUE(v);
    const auto* a = repeated_member(v->get_object(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->line, 2u);
    EXPECT_EQ(a->column, 23u);
    const auto* c = repeated_member(v->get_object().at("b").get_object(), "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->line, 2u);
    EXPECT_EQ(c->column, 16u);
    EXPECT_EQ(repeated_member(v->get_object(), "b"), nullptr);
    // What was noted inside content that a later occurrence replaced is gone with it.
    auto replaced = parse_json(R"({"x":{"d":{"u":1,"u":2}},"x":{"d":{"u":3}}})");
    ASSERT_TRUE(replaced);
    EXPECT_NE(repeated_member(replaced->get_object(), "x"), nullptr);
    EXPECT_EQ(repeated_member(replaced->get_object().at("x").get_object().at("d").get_object(), "u"), nullptr);
    // Arrays of objects: each element keeps its own notes; a name repeated a third time counts once.
    auto list = parse_json(R"([{"k":1},{"k":1,"k":2,"k":3},[{"j":0,"j":0}]])");
    ASSERT_TRUE(list);
    const auto& a0 = list->get_array();
    EXPECT_EQ(repeated_member(a0[0].get_object(), "k"), nullptr);
    ASSERT_NE(repeated_member(a0[1].get_object(), "k"), nullptr);
    EXPECT_EQ(repeated_member(a0[1].get_object(), "k")->column, 19u);
    EXPECT_NE(repeated_member(a0[2].get_array()[0].get_object(), "j"), nullptr);
    // Without repeated names nothing is noted.
    auto plain = parse_json(R"({"a":{"b":1},"c":[{"d":2}]})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(repeated_member(plain->get_object(), "a"), nullptr);
}

TEST(ResultRecords, Write) {
    EXPECT_EQ(to_json_text(to_json(ExecuteCommandResult{})), R"({"stdout":null,"stderr":null,"error":null})");
    EXPECT_EQ(to_json_text(to_json(ExecuteCommandResult{"out", "", -1})), R"({"stdout":"out","stderr":"","error":-1})");
    EXPECT_EQ(to_json_text(to_json(DeviceInfo{"M1", "Darwin", "14.0", "aarch64", "v18"})),
              R"({"cpuModel":"M1","osName":"Darwin","osVersion":"14.0","cpuArch":"aarch64","nodeVersion":"v18"})");
}

}  // namespace
