#include "manager/dynamic_config.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/debug.hpp"

namespace tl::manager {
namespace {

TEST(DynamicConfigData, ReadsTheFlagOrFailsWithTheReadersText) {
    struct Case {
        std::string text;
        std::string expected;  // "true"/"false", or the debug text of the error
    };
    const Case cases[] = {
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})", "true"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":false}}})", "false"},
        {R"( {"x":[1,{"y":null}],"zElkoApp":{"a":1,"featureGates":{"enableRemoteDCDNDomain":true,"b":"c"}},"z":{}} )",
         "true"},
        {"[[[true]]]", "true"},
        {R"([{"featureGates":[false]}])", "false"},
        {R"({"zElkoApp":{}})", R"(Error("missing field `featureGates`"))"},
        {R"({})", R"(Error("missing field `zElkoApp`"))"},
        {R"({"ZElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})", R"(Error("missing field `zElkoApp`"))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}},"zElkoApp":{}})",
         R"(Error("duplicate field `zElkoApp`", line: 1, column: 71))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true,"enableRemoteDCDNDomain":false}}})",
         R"(Error("duplicate field `enableRemoteDCDNDomain`", line: 1, column: 83))"},
        {"[]", R"(Error("invalid length 0, expected struct DynamicConfigData with 1 element"))"},
        {"[[]]", R"(Error("invalid length 0, expected struct DynamicConfigZelkoAppData with 1 element"))"},
        {"[[[]]]", R"(Error("invalid length 0, expected struct DynamicConfigFeatureGatesData with 1 element"))"},
        {"[[[true, false]]]", R"(Error("invalid length 2, expected 1 element in sequence"))"},
        {"5", R"(Error("invalid type: integer `5`, expected struct DynamicConfigData"))"},
        {R"({"zElkoApp":"x"})", R"(Error("invalid type: string \"x\", expected struct DynamicConfigZelkoAppData"))"},
        {R"({"zElkoApp":{"featureGates":null}})",
         R"(Error("invalid type: null, expected struct DynamicConfigFeatureGatesData"))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":"true"}}})",
         R"(Error("invalid type: string \"true\", expected a boolean"))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":1}}})",
         R"(Error("invalid type: integer `1`, expected a boolean"))"},
        {"", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":tru}}})", R"(Error("syntax error", line: 1, column: 55))"},
        {"{\"zElkoApp\":\n{\"featureGates\":{}}} x", R"(Error("trailing characters", line: 2, column: 22))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_dynamic_config(c.text);
        std::string got = r ? (r->zelko_app.feature_gates.enable_remote_dcdn_domain ? "true" : "false")
                            : debug(r.error());
        EXPECT_EQ(got, c.expected);
    }
}

TEST(DynamicConfigData, CycleErrorsAndTheChosenHost) {
    ExecuteCommandResponse no_result;
    ExecuteCommandResponse no_output;
    no_output.command_result = CommandResultPayload{.detail = "d"};
    ExecuteCommandResponse bad_output;
    bad_output.command_result = CommandResultPayload{.output = "{}"};
    EXPECT_EQ(debug(dcdn_flag_of(no_result).error()), "MissingPayloadOrResults");
    EXPECT_EQ(debug(dcdn_flag_of(no_output).error()), "MissingPayloadOrResults");
    EXPECT_EQ(debug(dcdn_flag_of(bad_output).error()), R"(SerializationError(Error("missing field `zElkoApp`")))");
    ExecuteCommandResponse twice;
    twice.command_result = CommandResultPayload{.output = R"({"zElkoApp":{},"zElkoApp":{}})"};
    EXPECT_EQ(debug(dcdn_flag_of(twice).error()),
              R"(SerializationError(Error("duplicate field `zElkoApp`", line: 1, column: 25)))");

    config::CommonConfig cfg;
    cfg.api.host = "https://normal.example";
    cfg.api.host_dcdn = "https://dcdn.example";
    EXPECT_EQ(chosen_domain(cfg, true), "https://dcdn.example");
    EXPECT_EQ(chosen_domain(cfg, false), "https://normal.example");
    EXPECT_EQ(chosen_domain(config::CommonConfig{}, true), "");
}

}  // namespace
}  // namespace tl::manager
