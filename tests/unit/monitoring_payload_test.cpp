#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"

#include "core/log.hpp"
#include "json/json.hpp"
#include "monitoring/delivery.hpp"
#include "monitoring/pennoth.hpp"
#include "monitoring/platform.hpp"
#include "monitoring/settings.hpp"

namespace {
using tl::testing::LogCapture;

namespace json = boost::json;
using tl::monitoring::build_event_payload;

std::string shaped(std::string_view payload) {
    auto out = build_event_payload(json::parse(payload));
    return out ? tl::lsp::to_json_text(*out) : "<none>";
}

TEST(MonitoringEventPayload, ShapesPayloads) {
    struct Case {
        const char* payload;
        const char* shaped;
    };
    const Case cases[] = {
        // The message-log payload.
        {R"({"name":"zelko_aicc_loom_message_log","status":"success","type_name":"c2p"})",
         R"({"name":"zelko_aicc_loom_message_log","type":"event","metrics":{},)"
         R"("categories":{"status":"success","type_name":"c2p"}})"},
        // Numbers go to metrics; everything else becomes text; "recallContent" is left out.
        {R"({"name":"e","count":3,"ok":true,"tags":["a",1,"b"],"recallContent":"x","note":null})",
         R"({"name":"e","type":"event","metrics":{"count":3},)"
         R"("categories":{"ok":"true","tags":"a,,b","note":""}})"},
        {R"({"ratio":0.5,"big":18446744073709551615,"neg":-2,"name":"n","obj":{"a":[1,{"b":false}]},"f":false,"e":[]})",
         R"({"name":"n","type":"event","metrics":{"ratio":0.5,"big":18446744073709551615,"neg":-2},)"
         R"("categories":{"obj":"{\"a\":[1,{\"b\":false}]}","f":"false","e":""}})"},
        {R"({"name":"n","d":2.0,"e":1e300})", R"({"name":"n","type":"event","metrics":{"d":2.0,"e":1e+300},"categories":{}})"},
        {R"({"name":"n","type":"x"})", R"({"name":"n","type":"event","metrics":{},"categories":{"type":"x"}})"},
        // Not an event.
        {R"({"name":"","status":"success"})", "<none>"},
        {R"({"status":"success"})", "<none>"},
        {R"({"name":5})", "<none>"},
        {R"("name")", "<none>"},
        {R"(["name","x"])", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(shaped(c.payload), c.shaped);
    }
}

// The lines logged on the caller's thread are written in the caller's span, when it has one.
TEST(MonitoringEventPayload, InvalidPayloadIsSkippedWithInfoLine) {
    LogCapture capture("debug");
    auto client = tl::log::Span::make(nullptr, tl::targets::proxy, "client", {tl::log::field("port", 7)});
    tl::monitoring::send_pennoth_log({.level = "info", .content = "c", .user_id = "u", .user_name = "u"},
                                     json::value("just text"), client.get());
    tl::monitoring::send_pennoth_event({.user_id = "u", .user_name = "u"}, json::parse(R"({"name":""})"));
    EXPECT_EQ(capture.untimed_lines(), (std::vector<std::string>{
                                   "DEBUG client{port=7}: pennoth::log: send_pennoth_event, req: \"just text\"\n",
                                   " INFO client{port=7}: pennoth::log: Invalid event payload, skipping pennoth event\n",
                                   "DEBUG pennoth::event: send_pennoth_event, req: {\"name\":\"\"}\n",
                                   " INFO pennoth::event: Invalid event payload, skipping pennoth event\n",
                               }));
    EXPECT_EQ(tl::monitoring::records_in_flight(), 0u);
}

tl::monitoring::PennothBatch sample_batch() {
    tl::monitoring::PennothBatch b;
    b.user_id = "u1";
    b.user_name = "Ann";
    b.session_id = "s-1";
    b.payload = json::parse(R"({"name":"n","type":"log"})").as_object();
    b.env.machine_id = "m1";
    b.env.build_version = "bv";
    b.env.build_time = "bt";
    b.env.quality = "q";
    b.env.run_in_remote = "true";
    b.env.app_version = "av";
    b.env.domestic_host = "dom.example:8443";
    b.env.overseas_host = "intl.example";
    return b;
}

TEST(MonitoringPost, BodyHasEveryMemberInOrder) {
    auto b = sample_batch();
    auto post = tl::monitoring::build_pennoth_post(b, 1700000000123, 1700000000124);
    EXPECT_EQ(post.url, "https://dom.example:8443/monitor_browser/collect/batch/?biz_id=vorn_cn");
    std::string expected =
        R"({"ev_type":"batch","list":[{"ev_type":"custom","payload":{"name":"n","type":"log"},"common":{)"
        R"("bid":"vorn_cn","user_id":"u1","device_id":"m1","session_id":"s-1","env":"prod",)"
        R"("timestamp":1700000000123,"sdk_version":"1.12.7","sdk_name":"SDK_PENNOTH_WEB","pid":"AI Assistant",)"
        R"("view_id":"AI Assistant_1700000000124","context":{"machine_id":"m1","user_id":"u1","user_name":"Ann",)"
        R"("build_version":"bv","build_time":"bt","quality":"q","arch":"ARCH","system":"SYSTEM",)"
        R"("app_version":"av","scope":"orvantide","is_ssh":"true"}}}]})";
    expected.replace(expected.find("ARCH"), 4, tl::monitoring::build_arch());
    expected.replace(expected.find("SYSTEM"), 6, tl::monitoring::build_system());
    EXPECT_EQ(post.body, expected);
}

TEST(MonitoringPost, ElevenHeadersInOrder) {
    auto post = tl::monitoring::build_pennoth_post(sample_batch(), 1, 2);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"authority", "dom.example:8443"},
        {"accept", "*/*"},
        {"accept-language", "zh-CN"},
        {"content-type", "application/json"},
        {"origin", "vscode-file://vscode-app"},
        {"sec-ch-ua", "\"Not.A/Brand\";v=\"8\", \"Chromium\";v=\"114\""},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-fetch-dest", "\"macOS\""},
        {"sec-fetch-mode", "\"cors\""},
        {"sec-fetch-site", "\"cross-site\""},
        {"user-agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "code-oss-dev/1.84.1 Chrome/114.0.5735.289 Electron/25.9.2 Safari/537.36"},
    };
    EXPECT_EQ(post.headers, expected);
    EXPECT_EQ(post.headers[10].second.size(), 158u);
    EXPECT_EQ(post.headers[5].second.size(), 39u);
}

TEST(MonitoringPost, EndpointByProvider) {
    struct Case {
        std::optional<std::string> provider;
        const char* url;
    };
    const Case cases[] = {
        {std::nullopt, "https://dom.example:8443/monitor_browser/collect/batch/?biz_id=vorn_cn"},
        {"Vellamy", "https://intl.example/monitor_browser/collect/batch/?biz_id=brindvel_nativeide_us"},
        {"vellamy", "https://dom.example:8443/monitor_browser/collect/batch/?biz_id=vorn_cn"},
        {"", "https://dom.example:8443/monitor_browser/collect/batch/?biz_id=vorn_cn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.value_or("<unset>"));
        auto b = sample_batch();
        b.env.provider = c.provider;
        auto post = tl::monitoring::build_pennoth_post(b, 1, 2);
        EXPECT_EQ(post.url, c.url);
        auto body = json::parse(post.body);
        auto bid = post.url.substr(post.url.find('=') + 1);
        EXPECT_EQ(body.at("list").at(0).at("common").at("bid").as_string(), bid);
        EXPECT_EQ(post.headers[0].second, post.url.substr(8, post.url.find('/', 8) - 8));
    }
}

TEST(MonitoringPost, ScopeAndExtraContext) {
    auto b = sample_batch();
    b.use_brindvel_scope = true;
    b.extra_context = json::parse(R"({"scope":"x","n":5,"t":{"a":1},"s":"plain"})").as_object();
    auto post = tl::monitoring::build_pennoth_post(b, 1, 2);
    auto context = json::parse(post.body).at("list").at(0).at("common").at("context").as_object();
    std::string keys;
    for (const auto& [k, v] : context) keys += std::string(k) + ' ';
    EXPECT_EQ(keys,
              "machine_id user_id user_name build_version build_time quality arch system app_version scope "
              "is_ssh n t s ");
    EXPECT_EQ(context.at("scope").as_string(), "x");
    EXPECT_EQ(context.at("n").as_string(), "5");
    EXPECT_EQ(context.at("t").as_string(), R"({"a":1})");
    EXPECT_EQ(context.at("s").as_string(), "plain");

    b.extra_context.clear();
    for (auto [flag, scope] : {std::pair{std::optional<bool>(true), "brindvel"},
                               std::pair{std::optional<bool>(false), "orvantide"},
                               std::pair{std::optional<bool>(), "orvantide"}}) {
        b.use_brindvel_scope = flag;
        auto body = json::parse(tl::monitoring::build_pennoth_post(b, 1, 2).body);
        EXPECT_EQ(body.at("list").at(0).at("common").at("context").at("scope").as_string(), scope);
    }
}

// Reads settings from the given variables only.
tl::monitoring::MonitoringSettings settings_from(std::map<std::string, std::string> vars) {
    return tl::monitoring::read_monitoring_settings([&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(MonitoringPost, EnvironmentDefaults) {
    auto settings = settings_from({
        {"ZELKO_QUALITY", "bad\xc0\xaf"},  // not UTF-8: the default
        {"ZELKO_MONITOR_OVERSEAS_HOST", "127.0.0.1:9"},
        {"ZELKO_MONITOR_DOMESTIC_HOST", ""},  // empty: the build setting
        {"ZELKO_CODEMAIN_SESSION", "bad\xff"},
    });
    const auto& env = settings.report;
    EXPECT_EQ(env.provider, std::nullopt);
    EXPECT_EQ(env.machine_id, "unknown_machine_id");
    EXPECT_EQ(env.build_version, "unknown_version");
    EXPECT_EQ(env.build_time, "unknown_time");
    EXPECT_EQ(env.quality, "unknown_quality");
    EXPECT_EQ(env.run_in_remote, "false");
    EXPECT_EQ(env.app_version, "unknown_version");
    EXPECT_EQ(env.domestic_host, "monitor.zelko-collect.example");
    EXPECT_EQ(env.overseas_host, "127.0.0.1:9");
    EXPECT_EQ(settings.codemain_session, "");
    EXPECT_EQ(settings.ca_file, "");

    // Settings never installed are those of an empty environment.
    auto unset = settings_from({});
    tl::monitoring::MonitoringSettings built;
    for (const auto* s : {&unset, &built}) {
        EXPECT_EQ(s->report.provider, std::nullopt);
        EXPECT_EQ(s->report.machine_id, "unknown_machine_id");
        EXPECT_EQ(s->report.domestic_host, "monitor.zelko-collect.example");
        EXPECT_EQ(s->report.overseas_host, tl::monitoring::built_in_overseas_host());
        EXPECT_EQ(s->codemain_session, "");
        EXPECT_EQ(s->ca_file, "");
    }
}

TEST(MonitoringPost, EnvironmentValuesAreTaken) {
    auto settings = settings_from({
        {"ZELKO_PROVIDER", "Vellamy"},
        {"ZELKO_MACHINE_ID", "m-1"},
        {"ZELKO_BUILD_VERSION", "bv"},
        {"ZELKO_BUILD_TIME", "bt"},
        {"ZELKO_QUALITY", "q"},
        {"ZELKO_RUN_IN_REMOTE", "true"},
        {"ZELKO_APP_VERSION", "av"},
        {"ZELKO_MONITOR_DOMESTIC_HOST", "dom:1"},
        {"ZELKO_MONITOR_OVERSEAS_HOST", "intl:2"},
        {"ZELKO_CODEMAIN_SESSION", "sess"},
        {"ZELKO_MONITOR_CA_FILE", "ca.pem"},
    });
    const auto& env = settings.report;
    EXPECT_EQ(env.provider, "Vellamy");
    EXPECT_EQ(env.machine_id, "m-1");
    EXPECT_EQ(env.build_version, "bv");
    EXPECT_EQ(env.build_time, "bt");
    EXPECT_EQ(env.quality, "q");
    EXPECT_EQ(env.run_in_remote, "true");
    EXPECT_EQ(env.app_version, "av");
    EXPECT_EQ(env.domestic_host, "dom:1");
    EXPECT_EQ(env.overseas_host, "intl:2");
    EXPECT_EQ(settings.codemain_session, "sess");
    EXPECT_EQ(settings.ca_file, "ca.pem");
}

}  // namespace
