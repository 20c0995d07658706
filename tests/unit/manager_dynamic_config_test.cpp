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
        {R"({"zElkoApp":{}})", R"(Error("missing field `featureGates`", line: 1, column: 14))"},
        {R"({})", R"(Error("missing field `zElkoApp`", line: 1, column: 2))"},
        {R"({"ZElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})",
         R"(Error("missing field `zElkoApp`", line: 1, column: 61))"},
        // Keys are compared once their escapes are read.
        {R"({"z\u0045lkoApp":{"featureGates":[true]}})", "true"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}},"zElkoApp":{}})",
         R"(Error("duplicate field `zElkoApp`", line: 1, column: 71))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true,"enableRemoteDCDNDomain":false}}})",
         R"(Error("duplicate field `enableRemoteDCDNDomain`", line: 1, column: 83))"},
        {"[]", R"(Error("invalid length 0, expected struct DynamicConfigData with 1 element", line: 1, column: 2))"},
        {"[[]]", R"(Error("invalid length 0, expected struct DynamicConfigZelkoAppData with 1 element", line: 1, column: 3))"},
        {"[[[]]]",
         R"(Error("invalid length 0, expected struct DynamicConfigFeatureGatesData with 1 element", line: 1, column: 4))"},
        // The record is complete after its one member: what follows in the array is extra.
        {"[[[true, false]]]", R"(Error("trailing characters", line: 1, column: 10))"},
        {"5", R"(Error("invalid type: integer `5`, expected struct DynamicConfigData", line: 1, column: 1))"},
        {R"({"zElkoApp":"x"})",
         R"(Error("invalid type: string \"x\", expected struct DynamicConfigZelkoAppData", line: 1, column: 15))"},
        {R"({"zElkoApp":{"featureGates":null}})",
         R"(Error("invalid type: null, expected struct DynamicConfigFeatureGatesData", line: 1, column: 32))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":"true"}}})",
         R"(Error("invalid type: string \"true\", expected a boolean", line: 1, column: 60))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":1}}})",
         R"(Error("invalid type: integer `1`, expected a boolean", line: 1, column: 55))"},
        // An object or array where the flag stands is not entered: the position is before it.
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":{}}}})",
         R"(Error("invalid type: map, expected a boolean", line: 1, column: 54))"},
        // The whitespace before the colon is read before a repeated member is reported.
        {R"({"zElkoApp":[[true]] ,"zElkoApp" :{}})", R"(Error("duplicate field `zElkoApp`", line: 1, column: 33))"},
        // Each member is read as it comes: a first one that is not a record fails before the
        // repetition is seen.
        {R"({"zElkoApp":{},"zElkoApp":{}})", R"(Error("missing field `featureGates`", line: 1, column: 14))"},
        // Reading stops at the first fault in the text: a wrong type before bad JSON further on.
        {R"({"zElkoApp":5,)", R"(Error("invalid type: integer `5`, expected struct DynamicConfigZelkoAppData", line: 1, column: 13))"},
        {"", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":tru}}})", R"(Error("syntax error", line: 1, column: 55))"},
        {"{\"zElkoApp\":\n{\"featureGates\":{}}} x",
         R"(Error("missing field `enableRemoteDCDNDomain`", line: 2, column: 18))"},
        {"{\"zElkoApp\":\n{\"featureGates\":{\"enableRemoteDCDNDomain\":true}}} x",
         R"(Error("trailing characters", line: 2, column: 51))"},
        // Other members nested deeper than the quick check goes, up to the parser's limit: the
        // error still says where.
        {R"({"x":)" + std::string(101, '[') + std::string(101, ']') + R"(,"zElkoApp":{"featureGates":5}})",
         R"(Error("invalid type: integer `5`, expected struct DynamicConfigFeatureGatesData", line: 1, column: 236))"},
        {R"({"x":)" + std::string(120, '[') + std::string(120, ']') + R"(,"zElkoApp":{}})",
         R"(Error("missing field `featureGates`", line: 1, column: 259))"},
        {R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"zElkoApp":{}})",
         R"(Error("recursion limit exceeded", line: 1, column: 133))"},
        // A member no record reads is skipped whatever it holds, once it is well-formed: half a
        // surrogate pair, a number beyond a double's range, at any depth, keys included.
        {R"({"a":"\ud800","zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})", "true"},
        {R"({"a":1e400,"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})", "true"},
        {R"({"zElkoApp":{"x":["\udc00x",-1e309,{"\ud83d":0}],"featureGates":{"enableRemoteDCDNDomain":false}}})", "false"},
        {R"({"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}},"z":[1.5e99999]})", "true"},
        // Well-formed still means well-formed, and a record's own keys are read in full.
        {R"({"a":"\ud8","zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})",
         R"(Error("expected hex digit", line: 1, column: 10))"},
        {R"({"a":01,"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})",
         R"(Error("syntax error", line: 1, column: 7))"},
        {R"({"\ud800":1,"zElkoApp":{"featureGates":{"enableRemoteDCDNDomain":true}}})",
         R"(Error("syntax error", line: 1, column: 9))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_dynamic_config(c.text);
        std::string got = r ? (r->zelko_app.feature_gates.enable_remote_dcdn_domain ? "true" : "false")
                            : debug(r.error());
        EXPECT_EQ(got, c.expected);
    }
}

// A value skipped by its form alone is no fault of the output: a fault further on is reported as
// it would be were that value plain.
TEST(DynamicConfigData, AFaultAfterASkippedValueIsReportedAsItself) {
    for (const std::string tail : {R"({"featureGates":{"enableRemoteDCDNDomain":tru)",
                                   R"({"featureGates":{"enableRemoteDCDNDomain":1e400}}})",
                                   R"({"featureGates":{"enableRemoteDCDNDomain":true},}})",
                                   "{\n\"featureGates\":{\"enableRemoteDCDNDomain\":[]}}}"}) {
        SCOPED_TRACE(tail);
        auto lenient = read_dynamic_config(R"({"a":"\ud800","b":[1e400,
"\udc00"],"zElkoApp":)" + tail);
        auto plain = read_dynamic_config(R"({"a":"xxxxxx","b":[1e000,
"xxxxxx"],"zElkoApp":)" + tail);
        ASSERT_FALSE(lenient.has_value());
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(debug(lenient.error()), debug(plain.error()));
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
    EXPECT_EQ(debug(dcdn_flag_of(bad_output).error()), R"(SerializationError(Error("missing field `zElkoApp`", line: 1, column: 2)))");
    ExecuteCommandResponse twice;
    twice.command_result = CommandResultPayload{.output = R"({"zElkoApp":[[true]],"zElkoApp":{}})"};
    EXPECT_EQ(debug(dcdn_flag_of(twice).error()),
              R"(SerializationError(Error("duplicate field `zElkoApp`", line: 1, column: 31)))");

    config::CommonConfig cfg;
    cfg.api.host = "https://normal.example";
    cfg.api.host_dcdn = "https://dcdn.example";
    EXPECT_EQ(chosen_domain(cfg, true), "https://dcdn.example");
    EXPECT_EQ(chosen_domain(cfg, false), "https://normal.example");
    EXPECT_EQ(chosen_domain(config::CommonConfig{}, true), "");
}

}  // namespace
}  // namespace tl::manager
