#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/app_config.hpp"
#include "config/current_config.hpp"
#include "config/documents.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "json/json.hpp"

namespace {
using tl::testing::LogCapture;


namespace json = boost::json;
using namespace tl::config;
using ::testing::HasSubstr;
using ::testing::StartsWith;


std::string_view document(std::string_view env) {
    for (const auto& d : embedded_documents()) {
        if (d.env == env) return d.text;
    }
    return {};
}

AppConfig load(std::string_view env) {
    auto app = load_app_config_from(std::string(env));
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : AppConfig{};
}

// The complete "default" entry of the desktop document, as a starting point for reader cases.
json::value desktop_default_entry() {
    return json::parse(document("desktop")).as_object().at("default");
}

// ---- the embedded documents ----------------------------------------------------------------

TEST(ConfigDocuments, AreTwoSpaceIndentedWithFinalLineFeed) {
    ASSERT_EQ(embedded_documents().size(), 7u);
    for (const auto& d : embedded_documents()) {
        SCOPED_TRACE(std::string(d.env));
        EXPECT_THAT(std::string(d.text), StartsWith("{\n  \""));
        EXPECT_TRUE(d.text.ends_with("}\n"));
        EXPECT_EQ(d.text.find('\t'), std::string_view::npos);
        EXPECT_EQ(d.text.find('@'), std::string_view::npos) << "a setting was not filled in";
    }
}

// Only the two desktop documents are complete; every other one names a key that it lacks.
TEST(ConfigDocuments, EachLoadsOrFailsNamingAMissingKey) {
    struct Case {
        std::string env;
        std::set<std::string> may_name;  // empty: loads
    };
    const std::set<std::string> plugin_missing = {
        "fusionModelListAPI", "fusionModelDetailAPI", "fusionRawChatAPI", "webSearchAPI",
        "docsetCheckShouldUpdateAPI", "docsetLatestOfficialListAPI", "docsetCreateCustomDocsetIndexAPI",
        "docsetDeleteCustomDocsetIndexAPI", "docsetGetCustomDocsetStatusAPI", "docsetRetrieveRagAPI"};
    // Keys that the single-entry documents (and brindvel) lack, at every level.
    const std::set<std::string> old_missing = {
        "featureGates", "pennothConfig", "duvConfig", "hostDCDN", "region", "getResourceUploadToken",
        "getResourceUrl", "fusionModelListAPI", "fusionModelDetailAPI", "fusionRawChatAPI",
        "getResourceUploadURLAPI", "commitResourceUploadResultAPI", "cancelQueueTaskAPI",
        "modelConnectAPI", "chatPromptAPI", "updateModelAPI", "getProvidersAPI", "addModelAPI",
        "builderPromptAPI", "webSearchAPI", "agentRunDiff", "practiceTitleAPI", "embeddingStorageType",
        "enableLocalEmbedding", "docsetCheckShouldUpdateAPI", "docsetLatestOfficialListAPI",
        "docsetCreateCustomDocsetIndexAPI", "docsetDeleteCustomDocsetIndexAPI",
        "docsetGetCustomDocsetStatusAPI", "docsetRetrieveRagAPI"};
    const std::vector<Case> cases = {
        {"dev", old_missing},      {"plugin", plugin_missing}, {"brindvel", old_missing},
        {"practice", old_missing}, {"skelmoor", old_missing},  {"desktop", {}},
        {"desktop_ssh", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        auto app = load_app_config_from(c.env);
        if (c.may_name.empty()) {
            ASSERT_TRUE(app) << app.error().message();
            continue;
        }
        ASSERT_FALSE(app);
        const std::string& msg = app.error().message();
        const std::string prefix = "Failed to load AppConfig: missing field `";
        ASSERT_THAT(msg, StartsWith(prefix));
        ASSERT_TRUE(msg.ends_with("`"));
        std::string key = msg.substr(prefix.size(), msg.size() - prefix.size() - 1);
        EXPECT_TRUE(c.may_name.contains(key)) << key;
    }
}

TEST(ConfigDocuments, DesktopEntriesHoldWhatTheyShould) {
    for (std::string env : {"desktop", "desktop_ssh"}) {
        SCOPED_TRACE(env);
        AppConfig app = load(env);
        ASSERT_TRUE(app.default_ && app.cn && app.sg && app.us && app.sg_internal && app.us_internal);
        EXPECT_FALSE(app.cn_internal);
        for (const CommonConfig* c : {&*app.default_, &*app.cn, &*app.sg, &*app.us, &*app.sg_internal,
                                      &*app.us_internal}) {
            EXPECT_EQ(c->version_code, 20250421u);
            EXPECT_EQ(c->channel, "desktop");
            EXPECT_EQ(c->api.auth_header, "x-ide-token");
            EXPECT_EQ(c->api.agent_run_result_api, "api/ide/v1/agents/runs/:id/tool_call_outputs");
            EXPECT_EQ(c->api.docset_retrieve_rag_api, "api/ide/v1/documentrag/retrieve");
            EXPECT_EQ(c->api.app_id.size(), 36u);
            EXPECT_EQ(c->api.app_id, app.default_->api.app_id);
            EXPECT_EQ(c->zqv_config.app_id, c->api.app_id);
            EXPECT_EQ(c->zqv_config.port, 50051);
            EXPECT_EQ(c->zqv_config.version_code, "2");
            EXPECT_TRUE(c->zqv_config.enable_local_embedding);
            EXPECT_TRUE(c->feature_gates.enable_unit_test);
            EXPECT_EQ(c->duv_config.app_id.size(), 6u);
            EXPECT_THAT(c->api.host, StartsWith("https://"));
        }
        EXPECT_EQ(app.default_->api.host, app.default_->api.host_dcdn);
        EXPECT_EQ(app.sg_internal->api.host, app.sg_internal->api.host_dcdn);
        EXPECT_NE(app.cn->api.host, app.cn->api.host_dcdn);
        EXPECT_NE(app.default_->api.host, app.sg_internal->api.host);
        EXPECT_EQ(app.us->zqv_config.host, app.sg->api.host);
        EXPECT_EQ(app.us->zqv_config.host_dcdn, app.sg->api.host_dcdn);
        EXPECT_EQ(app.us_internal->zqv_config.host, app.sg_internal->api.host);
        EXPECT_EQ(app.cn->api.region, "cn");
        EXPECT_EQ(app.us_internal->api.region, "us");
        EXPECT_EQ(app.default_->zqv_config.region, "cn");
        EXPECT_EQ(app.us->zqv_config.region, "sg");
        EXPECT_FALSE(app.sg_internal->feature_gates.enable_keyword_search);
        EXPECT_FALSE(app.us_internal->feature_gates.enable_keyword_search);
        EXPECT_TRUE(app.us->feature_gates.enable_keyword_search);
        EXPECT_EQ(app.cn->pennoth_config.bid, "vorn_cn");
        EXPECT_EQ(app.sg->pennoth_config.bid, "brindvel_nativeide_us");
        EXPECT_EQ(app.default_->duv_config.app_id, app.cn->duv_config.app_id);
        EXPECT_NE(app.cn->duv_config.app_id, app.us->duv_config.app_id);
    }
    // The two documents differ only in the hosts of the internal entries.
    AppConfig a = load("desktop"), b = load("desktop_ssh");
    EXPECT_EQ(a.default_, b.default_);
    EXPECT_EQ(a.us, b.us);
    EXPECT_NE(a.sg_internal->api.host, b.sg_internal->api.host);
    EXPECT_NE(a.us_internal->zqv_config.host, b.us_internal->zqv_config.host);
}

// ---- choosing the document -----------------------------------------------------------------

TEST(LoadAppConfig, EnvironmentErrorsAfterTheInfoLine) {
    struct Case {
        EnvValue env;
        std::string info;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "AI_NATIVE_ENV, Err(NotPresent)", "load config error = NotPresent"},
        {"Desktop", "AI_NATIVE_ENV, Ok(\"Desktop\")", "load config error, unknown env Desktop"},
        {"desktop ", "AI_NATIVE_ENV, Ok(\"desktop \")", "load config error, unknown env desktop "},
        {"", "AI_NATIVE_ENV, Ok(\"\")", "load config error, unknown env "},
        {std::string("d\xC3\xA9\xFFsk"), "AI_NATIVE_ENV, Err(NotUnicode(\"d\xC3\xA9\\xFFsk\"))",
         "load config error = NotUnicode(\"d\xC3\xA9\\xFFsk\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        LogCapture log(tl::testing::kConfigLogFilter);
        auto app = load_app_config_from(c.env);
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error().message(), c.error);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_THAT(log.lines()[0], HasSubstr(" INFO ai_config: " + c.info));
    }
}

TEST(LoadAppConfig, DesktopSshIsItsOwnDocument) {
    LogCapture log(tl::testing::kConfigLogFilter);
    AppConfig app = load("desktop_ssh");
    EXPECT_EQ(log.count("AI_NATIVE_ENV, Ok(\"desktop_ssh\")"), 1u);
    EXPECT_NE(app.sg_internal->api.host, load("desktop").sg_internal->api.host);
}

// ---- reading rules -------------------------------------------------------------------------

TEST(ConfigReader, LenientScalars) {
    json::value entry = desktop_default_entry();
    auto& o = entry.as_object();
    o["versionCode"] = "20250421";
    o["channel"] = 5;
    o["zqvConfig"].as_object()["port"] = "yes";
    o["zqvConfig"].as_object()["enableLocalEmbedding"] = "ON";
    o["zqvConfig"].as_object()["versionCode"] = 1.5;
    o["api"].as_object()["region"] = true;
    o["featureGates"].as_object()["enableUnitTest"] = 0;
    o["featureGates"].as_object()["enableKeywordSearch"] = "No";
    auto c = read_common_config(entry);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->version_code, 20250421u);
    EXPECT_EQ(c->channel, "5");
    EXPECT_EQ(c->zqv_config.port, 1);
    EXPECT_TRUE(c->zqv_config.enable_local_embedding);
    EXPECT_EQ(c->zqv_config.version_code, "1.5");
    EXPECT_EQ(c->api.region, "true");
    EXPECT_FALSE(c->feature_gates.enable_unit_test);
    EXPECT_FALSE(c->feature_gates.enable_keyword_search);
}

TEST(ConfigReader, IntegerConversions) {
    struct Case {
        json::value port;
        std::optional<std::uint16_t> expected;  // nullopt: fails
    };
    const std::vector<Case> cases = {
        {json::value(8080), 8080},   {json::value(2.5), 3},       {json::value(2.4), 2},
        {json::value(true), 1},      {json::value("off"), 0},     {json::value("TRUE"), 1},
        {json::value("+42"), 42},    {json::value("-1"), {}},     {json::value(65536), {}},
        {json::value("4x"), {}},     {json::value(nullptr), {}},  {json::value(json::array{}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::serialize(c.port));
        json::value z = desktop_default_entry().as_object().at("zqvConfig");
        z.as_object()["port"] = c.port;
        auto r = read_zqv_config(z);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->port, *c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(), HasSubstr("for key `port`"));
        }
    }
}

// A number where text is expected reads as its plain decimal text: the shortest digits that read
// back, never an exponent.
TEST(ConfigReader, NumbersReadAsTheirShortestPlainDecimalText) {
    const std::vector<std::pair<json::value, std::string>> cases = {
        {json::value(42), "42"},          {json::value(-7), "-7"},
        {json::value(1.0), "1"},          {json::value(2.5), "2.5"},
        {json::value(0.1), "0.1"},        {json::value(1e-7), "0.0000001"},
        {json::value(-0.0), "-0"},        {json::value(0.0), "0"},
        {json::value(1e23), "100000000000000000000000"},
        {json::value(-1.5e22), "-15000000000000000000000"},
        {json::value(1.2345678901234567e19), "12345678901234567000"},
    };
    for (const auto& [number, text] : cases) {
        SCOPED_TRACE(text);
        json::value e = desktop_default_entry();
        e.as_object()["channel"] = number;
        auto r = read_common_config(e);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->channel, text);
    }
}

TEST(ConfigReader, Errors) {
    auto with = [](auto change) {
        json::value e = desktop_default_entry();
        change(e.as_object());
        return e;
    };
    struct Case {
        std::string name;
        json::value entry;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing nested key", with([](json::object& o) { o["api"].as_object().erase("hostDCDN"); }),
         "missing field `hostDCDN`"},
        {"missing record", with([](json::object& o) { o.erase("duvConfig"); }), "missing field `duvConfig`"},
        {"null scalar", with([](json::object& o) { o["api"].as_object()["host"] = nullptr; }),
         "invalid type: null, expected a string for key `api.host`"},
        {"object scalar", with([](json::object& o) { o["channel"] = json::object{}; }),
         "invalid type: map, expected a string for key `channel`"},
        {"bad flag text", with([](json::object& o) { o["featureGates"].as_object()["enableUnitTest"] = "maybe"; }),
         "invalid type: string \"maybe\", expected a boolean for key `featureGates.enableUnitTest`"},
        {"record of the wrong kind", with([](json::object& o) { o["api"] = "x"; }),
         "invalid type: string \"x\", expected struct Api"},
        {"short array", with([](json::object& o) { o["featureGates"] = json::array{true}; }),
         "invalid length 1, expected struct FeatureGates with 2 elements"},
        {"short api array", with([](json::object& o) { o["api"] = json::array{"a", "b", "c"}; }),
         "invalid length 3, expected struct Api with 40 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_common_config(c.entry);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(read_common_config(json::array{1}).error().message(),
              "invalid length 1, expected struct CommonConfig with 7 elements");
    EXPECT_EQ(read_zqv_config(json::array{}).error().message(),
              "invalid length 0, expected struct ZQVConfig with 14 elements");
    EXPECT_EQ(read_pennoth_config(json::array{"h"}).error().message(),
              "invalid length 1, expected struct PennothConfig with 2 elements");
    EXPECT_EQ(read_duv_config(json::array{"h"}).error().message(),
              "invalid length 1, expected struct DuvConfig with 2 elements");
    EXPECT_EQ(read_app_config(json::array{nullptr}).error().message(),
              "invalid length 1, expected struct AppConfig with 7 elements");
}

// A key given twice in any record of a document fails the load, however the generic tree merged it;
// an unknown key given twice is skipped like any unknown key.
TEST(ConfigReader, DuplicateKeys) {
    const std::string entry = json::serialize(desktop_default_entry());
    auto edited = [&](std::string_view find, std::string_view insert) {
        std::string text = entry;
        auto at = text.find(find);
        EXPECT_NE(at, std::string::npos) << find;
        text.insert(at + find.size(), insert);
        return text;
    };
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {edited("{", R"("channel":"x",)"), "duplicate field `channel`"},
        {edited(R"("api":{)", R"("host":"h",)"), "duplicate field `host`"},
        {edited(R"("zqvConfig":{)", R"("port":1,)"), "duplicate field `port`"},
        {edited(R"("featureGates":{)", R"("enableUnitTest":true,)"), "duplicate field `enableUnitTest`"},
        {edited(R"("pennothConfig":{)", R"("bid":"b",)"), "duplicate field `bid`"},
        {edited(R"("duvConfig":{)", R"("appId":"a",)"), "duplicate field `appId`"},
        {edited("{", R"("other":1,"other":2,)"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto v = tl::lsp::parse_json(c.text);
        ASSERT_TRUE(v);
        auto r = read_common_config(*v);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    auto app = tl::lsp::parse_json(R"({"default":)" + entry + R"(,"cn":null,"default":)" + entry + "}");
    ASSERT_TRUE(app);
    EXPECT_EQ(read_app_config(*app).error().message(), "duplicate field `default`");
}

TEST(ConfigReader, ArrayFormsNullEntriesAndUnknownKeys) {
    json::value entry = desktop_default_entry();
    const auto& o = entry.as_object();
    // The same entry with each record written as an array of its fields in declared order.
    auto values = [](const json::object& rec, std::initializer_list<std::string_view> keys) {
        json::array a;
        for (auto k : keys) a.push_back(rec.at(k));
        return a;
    };
    json::array as_array{
        o.at("api"),
        o.at("zqvConfig"),
        o.at("versionCode"),
        o.at("channel"),
        values(o.at("featureGates").as_object(), {"enableUnitTest", "enableKeywordSearch"}),
        values(o.at("pennothConfig").as_object(), {"host", "bid"}),
        values(o.at("duvConfig").as_object(), {"host", "appId"}),
    };
    json::object doc;
    doc["cn"] = as_array;
    doc["sg"] = nullptr;
    doc["us"] = entry;
    doc["cnInternal"] = nullptr;
    doc["somethingElse"] = json::array{1, 2, 3};
    auto app = read_app_config(doc);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_FALSE(app->default_);
    EXPECT_FALSE(app->sg);
    EXPECT_FALSE(app->cn_internal);
    ASSERT_TRUE(app->cn && app->us);
    EXPECT_EQ(*app->cn, *app->us);

    // The whole AppConfig as an array: entries in declared order, null for absent ones.
    auto app2 = read_app_config(json::array{entry, nullptr, nullptr, nullptr, nullptr, nullptr, entry});
    ASSERT_TRUE(app2) << app2.error().message();
    EXPECT_TRUE(app2->default_ && app2->us_internal && !app2->cn);
}

// ---- lookups -------------------------------------------------------------------------------

TEST(PickAiConfig, KeysAndFallback) {
    AppConfig app = load("desktop");
    struct Case {
        std::string region;
        bool internal;
        const std::optional<CommonConfig>* expected;
    };
    const std::vector<Case> cases = {
        {"cn", false, &app.cn},
        {"sg", false, &app.sg},
        {"us", false, &app.us},
        {"sg", true, &app.sg_internal},
        {"us", true, &app.us_internal},
        {"cn", true, &app.default_},  // no cnInternal entry
        {"CN", false, &app.default_},
        {"", false, &app.default_},
        {"", true, &app.default_},
        {"us_internal", false, &app.us_internal},
        {"us_internal", true, &app.default_},
        {"jp", false, &app.default_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region + (c.internal ? " internal" : ""));
        EXPECT_EQ(pick_ai_config(app, c.region, c.internal), &**c.expected);
    }
    AppConfig no_default;
    no_default.cn = app.cn;
    EXPECT_EQ(pick_ai_config(no_default, "sg", false), nullptr);
    EXPECT_EQ(pick_ai_config(no_default, "cn", false), &*no_default.cn);
}

// A holder whose loader counts its calls, over the document `env` names.
struct CountingHolder {
    explicit CountingHolder(EnvValue env)
        : holder([this, env = std::move(env)](const tl::log::Span* span) {
              ++loads;
              return load_app_config_from(env, span);
          }) {}
    int loads = 0;
    AppConfigHolder holder;
};

TEST(GetAiConfig, LoadsOnFirstLookupOnceAndReturnsTheSameRecord) {
    LogCapture log(tl::testing::kConfigLogFilter);
    CountingHolder c(std::string("desktop"));
    EXPECT_EQ(c.loads, 0);  // nothing is loaded before the first lookup
    const CommonConfig& a = c.holder.get_ai_config("sg", true);
    const CommonConfig& b = c.holder.get_ai_config("sg", true);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(c.loads, 1);
    EXPECT_FALSE(a.feature_gates.enable_keyword_search);
    EXPECT_EQ(log.count("get_ai_config, sg_internal"), 2u);
    EXPECT_EQ(log.count("AI_NATIVE_ENV, "), 1u);
    EXPECT_EQ(&c.holder.get_ai_config("cn", true), &c.holder.get_ai_config("nowhere", false));
}

// Both lines belong to the client whose message asked: they carry its span.
TEST(GetAiConfig, LinesCarryTheSpanOfTheAskingTask) {
    LogCapture log("debug");
    CountingHolder c(std::string("desktop"));
    auto span = tl::log::Span::make(nullptr, tl::targets::proxy, "client", {tl::log::field("port", 40123)});
    (void)c.holder.get_ai_config("cn", false, span.get());
    EXPECT_EQ(log.count("client{port=40123}: ai_config: get_ai_config, cn"), 1u) << log.all();
    EXPECT_EQ(log.count("client{port=40123}: ai_config: AI_NATIVE_ENV, Ok(\"desktop\")"), 1u) << log.all();
}

// A failed load ends each lookup through the panic path with the same error, and is not tried again.
TEST(GetAiConfig, FailedLoadIsSticky) {
    CountingHolder c(std::string("plugin"));
    std::vector<std::string> panics;
    for (int i = 0; i < 2; ++i) {
        try {
            (void)c.holder.get_ai_config("cn", false);
        } catch (const tl::Panic& p) {
            panics.emplace_back(p.what());
        }
    }
    ASSERT_EQ(panics.size(), 2u);
    EXPECT_THAT(panics[0], StartsWith("Failed to load AppConfig: missing field `"));
    EXPECT_EQ(panics[1], panics[0]);
    EXPECT_EQ(c.loads, 1);
}

TEST(CurrentAiConfig, StartsEmptyAndIsReplacedByTheStoreTask) {
    auto current = std::make_shared<CurrentAiConfig>();
    EXPECT_EQ(current->get(), CommonConfig{});
    boost::asio::io_context ioc;
    CommonConfig c;
    c.api.host = "https://a.example";
    c.version_code = 7;
    set_current_ai_config(ioc.get_executor(), current, c);
    // The store runs as a task of its own, not inside the call.
    EXPECT_TRUE(current->get().api.host.empty());
    ioc.run();
    EXPECT_EQ(current->get(), c);
}

}  // namespace
