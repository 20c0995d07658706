#include <gtest/gtest.h>

#include <string>

#include "core/debug.hpp"
#include "json/json.hpp"
#include "protocol/message.hpp"

namespace {

using namespace tl::lsp;

std::string round_trip(std::string_view text) {
    auto m = parse_message(text);
    if (!m) return "error: " + m.error().report();
    std::string out;
    serialize_message(out, *m);
    return out;
}

constexpr std::string_view no_variant = "error: data did not match any variant of untagged enum Message";

struct Case {
    std::string_view input;
    std::string_view expected;  // written form, or "error: " and the report
};

TEST(MessageParse, ReadsAndWritesBackTable) {
    const Case cases[] = {
        // The four shapes, written in declared member order whatever the input order.
        {R"({"id":1,"params":{"a":1},"method":"initialize","jsonrpc":"2.0"})",
         R"({"jsonrpc":"2.0","method":"initialize","params":{"a":1},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"initialized"})",
         R"({"jsonrpc":"2.0","method":"initialized","params":null})"},
        {R"({"jsonrpc":"2.0","method":"m","id":"x"})",
         R"({"jsonrpc":"2.0","method":"m","params":null,"id":"x"})"},
        {R"({"jsonrpc":"2.0","id":3})", R"({"jsonrpc":"2.0","result":null,"id":3})"},
        {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"bad","data":null},"id":3})",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"bad"},"id":3})"},
        {R"({"jsonrpc":"2.0","error":{"data":[1],"message":"bad","code":1},"id":"s"})",
         R"({"jsonrpc":"2.0","error":{"code":1,"message":"bad","data":[1]},"id":"s"})"},
        // Array forms.
        {R"(["2.0","initialize",{},1])", R"({"jsonrpc":"2.0","method":"initialize","params":{},"id":1})"},
        {R"(["2.0","exit"])", R"({"jsonrpc":"2.0","method":"exit","params":null})"},
        {R"(["2.0",[5,"m",null],7])", R"({"jsonrpc":"2.0","error":{"code":5,"message":"m"},"id":7})"},
        {R"(["2.0",{"x":1},7])", R"({"jsonrpc":"2.0","result":{"x":1},"id":7})"},
        {R"(["2.0","m",{},1,2])", no_variant},
        {R"(["2.0"])", no_variant},
        // Surrounding whitespace is fine; anything after the value is not.
        {" \t\r\n{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n ", R"({"jsonrpc":"2.0","method":"x","params":null})"},
        {R"({"jsonrpc":"2.0","method":"x"} {"jsonrpc":"2.0","method":"x"})", "error: trailing characters"},
        {R"({"jsonrpc":"2.0","method":"x"}])", "error: trailing characters"},
        // No variant fits.
        {R"({"jsonrpc":"2.0","method":"m","params":{},"id":null})", no_variant},
        {R"({"jsonrpc":"2.0","method":"m","id":1,"result":2})", no_variant},
        {R"({"jsonrpc":"2.0","method":"m","extra":true})", no_variant},
        {R"({"jsonrpc":"1.0","method":"m"})", no_variant},
        {R"({"jsonrpc":2,"method":"m"})", no_variant},
        {R"({"method":"m"})", no_variant},
        {R"({"jsonrpc":"2.0","method":5})", no_variant},
        {R"({"jsonrpc":"2.0","result":1,"error":{"code":1,"message":"m"},"id":1})", no_variant},
        {R"({"jsonrpc":"2.0","error":{"code":1},"id":1})", no_variant},
        {R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})", no_variant},
        {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","extra":1},"id":1})", no_variant},
        {R"({"jsonrpc":"2.0","error":[1,"m"],"id":1})", no_variant},
        {R"("2.0")", no_variant},
        {"null", no_variant},
        {"5", no_variant},
        // A member given twice fails the attempt, at the top and inside the error object.
        {R"({"jsonrpc":"2.0","method":"a","method":"b"})", no_variant},
        {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1})", no_variant},
        {R"({"jsonrpc":"2.0","meth\u006fd":"a","method":"b"})", no_variant},
        {R"({"jsonrpc":"2.0","meth\u006fd":"a"})", R"({"jsonrpc":"2.0","method":"a","params":null})"},
        {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","code":2},"id":1})", no_variant},
        // (In the array form such an object still reads as the generic result of a response.)
        {R"(["2.0",{"code":1,"message":"m","message":"n"},1])",
         R"({"jsonrpc":"2.0","result":{"code":1,"message":"n"},"id":1})"},
        // ...while inside generic values it keeps the first place and the last content...
        {R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":{"k":1,"k":2}},"id":1})",
         R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":{"k":2}},"id":1})"},
        // ...and params and result that nobody changed go on as they came.
        {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"b":2,"a":3}})",
         R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"b":2,"a":3}})"},
        {R"({"jsonrpc":"2.0","result":{"error":{"a":1,"a":2}},"id":1})",
         R"({"jsonrpc":"2.0","result":{"error":{"a":1,"a":2}},"id":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(round_trip(c.input), c.expected);
    }
}

TEST(MessageParse, RequestIdRules) {
    const Case cases[] = {
        {"9223372036854775807", R"(9223372036854775807)"},
        {"-9223372036854775808", R"(-9223372036854775808)"},
        {"0", "0"},
        {R"("")", R"("")"},
        {R"("n:5")", R"("n:5")"},
        {"9223372036854775808", no_variant},
        {"18446744073709551616", no_variant},
        {"-9223372036854775809", no_variant},
        {"1.0", no_variant},
        {"1e3", no_variant},
        {"-0", no_variant},
        {"true", no_variant},
        {"null", no_variant},
        {"[1]", no_variant},
        {"{}", no_variant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string text = R"({"jsonrpc":"2.0","result":1,"id":)" + std::string(c.input) + "}";
        std::string expected = c.expected.starts_with("error")
                                   ? std::string(c.expected)
                                   : R"({"jsonrpc":"2.0","result":1,"id":)" + std::string(c.expected) + "}";
        EXPECT_EQ(round_trip(text), expected);
    }
    auto m = parse_message(R"({"jsonrpc":"2.0","result":null,"id":"7"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<ResponseSuccess>(*m).id, RequestId("7"));
    EXPECT_NE(std::get<ResponseSuccess>(*m).id, RequestId(7));
}

TEST(MessageParse, NumbersInsideValues) {
    const Case cases[] = {
        // Integers stay integers; past 64 bits a number becomes a double.
        {"[1,-1,18446744073709551615,123456789012345678901234]",
         "[1,-1,18446744073709551615,1.2345678901234569e+23]"},
        // Doubles in the shortest form that reads back, with ".0" when it would look integral.
        {"[1.5,0.1,1.0,1e300,100.0,-0.0,-0,2.5e-8]", "[1.5,0.1,1.0,1e+300,100.0,-0.0,-0.0,2.5e-08]"},
        // Exact conversion of texts that a fast path gets wrong by an ulp.
        {"[1.3927926388013963e-143,5.409760742964738e+124]", "[1.3927926388013963e-143,5.409760742964738e+124]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // A value written from its tree...
        auto tree = parse_json(c.input);
        ASSERT_TRUE(tree);
        EXPECT_EQ(to_json_text(*tree), c.expected);
        // ...and one carried through a message untouched, as it came.
        std::string text = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(c.input) + "}";
        EXPECT_EQ(round_trip(text), text);
        auto m = parse_message(text);
        ASSERT_TRUE(m);
        EXPECT_EQ(to_json_text(std::get<Notification>(*m).params.get()), c.expected);
    }
    EXPECT_EQ(round_trip(R"({"jsonrpc":"2.0","method":"m","params":1e400})"), "error: number out of range");
}

TEST(MessageParse, KeyOrderAndStringsSurvive) {
    std::string text =
        "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"z\":1,\"a\":{\"y\":[],\"b\":{}},"
        "\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001F\\u00e9\\ud83d\\ude00 é/\x7f\"}}";
    // Carried untouched, as it came; written from the tree, in the compact form.
    EXPECT_EQ(round_trip(text), text);
    auto m = parse_message(text);
    ASSERT_TRUE(m);
    std::string rewritten;
    serialize_message(rewritten, Notification{"m", std::get<Notification>(*m).params.get()});
    EXPECT_EQ(rewritten,
              "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"z\":1,\"a\":{\"y\":[],\"b\":{}},"
              "\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\xf0\x9f\x98\x80 é/\x7f\"}}");
}

TEST(MessageParse, JsonReaderErrorsPassThrough) {
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_EQ(round_trip(deep), no_variant);  // 128 levels parse; the array is no message
    std::string too_deep(129, '[');
    too_deep += std::string(129, ']');
    EXPECT_EQ(round_trip(too_deep), "error: recursion limit exceeded");
    EXPECT_TRUE(round_trip("{\"jsonrpc\":").starts_with("error: "));
    EXPECT_TRUE(round_trip("").starts_with("error: "));
    EXPECT_TRUE(round_trip("{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}").starts_with("error: "));
}

TEST(MessageSerialize, BuiltMessages) {
    std::string out;
    serialize_message(out, Notification{"x", nullptr});
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"x","params":null})");
    EXPECT_EQ(out.size(), 44u);
    out.clear();
    serialize_message(out, ResponseError{Error{-1, "e", boost::json::value(nullptr)}, RequestId(2)});
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"e"},"id":2})");
    // Appends.
    serialize_message(out, ResponseSuccess{boost::json::value(0.5), RequestId("a")});
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"e"},"id":2})"
                   R"({"jsonrpc":"2.0","result":0.5,"id":"a"})");
}

TEST(MessageDebug, Forms) {
    auto m = parse_message(R"({"jsonrpc":"2.0","method":"initialize","params":{"a":[1,"x",null,true,1.5]},"id":1})");
    ASSERT_TRUE(m);
    EXPECT_EQ(tl::debug(*m),
              R"(Request(Request { jsonrpc: Version, method: "initialize", params: Object {"a": Array [Number(1), String("x"), Null, Bool(true), Number(1.5)]}, id: Number(1) }))");
    Message n = Notification{"x", nullptr};
    EXPECT_EQ(tl::debug(n), R"(Notification(Notification { jsonrpc: Version, method: "x", params: Null }))");
    Message e = ResponseError{Error{1, "m", std::nullopt}, RequestId("a\"b")};
    EXPECT_EQ(tl::debug(e),
              R"(ResponseError(ResponseError { jsonrpc: Version, error: Error { code: 1, message: "m", data: None }, id: String("a\"b") }))");
    Message s = ResponseSuccess{boost::json::value(2), RequestId(-3)};
    EXPECT_EQ(tl::debug(s), R"(ResponseSuccess(ResponseSuccess { jsonrpc: Version, result: Number(2), id: Number(-3) }))");
    EXPECT_EQ(tl::debug(Error{1, "m", boost::json::value("d")}),
              R"(Error { code: 1, message: "m", data: Some(String("d")) })");
}

TEST(JsonText, ParseJsonAndWrite) {
    auto v = parse_json(R"( {"b":1,"a":2,"b":3} )");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json_text(*v), R"({"b":3,"a":2})");
    EXPECT_EQ(parse_json("1 2").error().report(), "trailing characters");
    EXPECT_EQ(to_json_text(boost::json::value(1.0)), "1.0");
    EXPECT_EQ(to_json_text(boost::json::value(-2.0e-5)), "-2e-05");
    EXPECT_EQ(to_json_text(boost::json::value(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(to_json_text(boost::json::value(std::string("\x1f\x7f"))), "\"\\u001f\x7f\"");
}

}  // namespace

namespace {

TEST(RequestIdValue, ConstructionAndEquality) {
    using tl::lsp::RequestId;
    EXPECT_TRUE(RequestId(0).is_number());
    EXPECT_TRUE(RequestId("0").is_string());
    EXPECT_EQ(RequestId(std::string("a")), RequestId("a"));
    EXPECT_NE(RequestId("1"), RequestId(1));
    EXPECT_EQ(RequestId(-4).to_json(), boost::json::value(-4));
    EXPECT_EQ(RequestId("x").to_json(), boost::json::value("x"));
}

}  // namespace

namespace {

TEST(JsonDebugForm, WrappedValueAsLogField) {
    auto v = tl::lsp::parse_json(R"({"k":[1.0,"a\n"]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(tl::debug(tl::lsp::json_debug(*v)), R"(Object {"k": Array [Number(1.0), String("a\n")]})");
}

}  // namespace

namespace {

// Any "header"/"headers" object inside a logged message hides its secret members; the rest of the
// message shows as it is.
TEST(MessageDebug, HeaderObjectsHideSecretsAtAnyDepth) {
    auto m = tl::lsp::parse_message(
        R"({"jsonrpc":"2.0","method":"common/update_header","params":{"region":"sg","headers":{"x-ide-token":"s3cr3t","Cookie":"c1","a":"b"},"clientInfo":{"header":{"Authorization":"t2"}}}})");
    ASSERT_TRUE(m);
    std::string text = tl::debug(*m);
    for (auto secret : {"s3cr3t", "c1", "t2"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find(R"("x-ide-token": <redacted>)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("a": String("b"))"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("region": String("sg"))"), std::string::npos) << text;
}

}  // namespace
