#include <gtest/gtest.h>

#include <string>

#include "core/debug.hpp"
#include "json/json.hpp"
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
    c.session_i_d = "sess";
    c.is_s_s_h_remote = true;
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

TEST(ResultRecords, Write) {
    EXPECT_EQ(to_json_text(to_json(ExecuteCommandResult{})), R"({"stdout":null,"stderr":null,"error":null})");
    EXPECT_EQ(to_json_text(to_json(ExecuteCommandResult{"out", "", -1})), R"({"stdout":"out","stderr":"","error":-1})");
    EXPECT_EQ(to_json_text(to_json(DeviceInfo{"M1", "Darwin", "14.0", "aarch64", "v18"})),
              R"({"cpuModel":"M1","osName":"Darwin","osVersion":"14.0","cpuArch":"aarch64","nodeVersion":"v18"})");
}

}  // namespace
