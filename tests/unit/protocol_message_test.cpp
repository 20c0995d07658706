#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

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
        // ...and so in params and result, even where nobody changed them.
        {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"b":2,"a":3}})",
         R"({"jsonrpc":"2.0","method":"m","params":{"a":3,"b":2}})"},
        {R"({"jsonrpc":"2.0","result":{"error":{"a":1,"a":2}},"id":1})",
         R"({"jsonrpc":"2.0","result":{"error":{"a":2}},"id":1})"},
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
        // ...and one carried through a message untouched, the same.
        std::string text = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(c.input) + "}";
        EXPECT_EQ(round_trip(text), R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(c.expected) + "}");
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
    const std::string compact =
        "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"z\":1,\"a\":{\"y\":[],\"b\":{}},"
        "\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\xf0\x9f\x98\x80 é/\x7f\"}}";
    // Carried untouched or written from the tree, the compact form; the compact form itself goes
    // on as it stands.
    EXPECT_EQ(round_trip(text), compact);
    EXPECT_EQ(round_trip(compact), compact);
    auto m = parse_message(text);
    ASSERT_TRUE(m);
    std::string rewritten;
    serialize_message(rewritten, Notification{"m", std::get<Notification>(*m).params.get()});
    EXPECT_EQ(rewritten, compact);
}

// Params and result that nobody changed are written in the compact form whatever their spelling
// (spacing, escapes, number forms, repeated members), the same text the tree gives; text already
// compact goes on as it stands. A copy of the message carries the same text.
TEST(MessageParse, ParamsAndResultAreWrittenInCompactForm) {
    const Case cases[] = {
        {"{ \"id\" : 1 ,\n \"result\" : { \"a\" : [1 , 2.50e1, -0, 1E2] ,\t\"b\":\"\\u00e9\\/\\u001F\" } , \"jsonrpc\":\"2.0\" }",
         "{\"jsonrpc\":\"2.0\",\"result\":{\"a\":[1,25.0,-0.0,100.0],\"b\":\"\xc3\xa9/\\u001f\"},\"id\":1}"},
        {R"({"params":[123456789012345678901234567890,1e-400,"\ud83d\ude00"],"method":"m","jsonrpc":"2.0","id":"x"})",
         "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":[1.2345678901234568e+29,0.0,\"\xf0\x9f\x98\x80\"],\"id\":\"x\"}"},
        {R"({"jsonrpc":"2.0","method":"m","params":{"k":{"k":1,"k":{}}}})",
         R"({"jsonrpc":"2.0","method":"m","params":{"k":{"k":{}}}})"},
        // A name written with escapes at the top: read whole, written from the tree.
        {R"({"jsonrpc":"2.0","method":"m","p\u0061rams":{ "a" : 1.50 }})",
         R"({"jsonrpc":"2.0","method":"m","params":{"a":1.5}})"},
        // Already compact: as it stands.
        {R"({"jsonrpc":"2.0","method":"m","params":"big\n\"text\""})",
         R"({"jsonrpc":"2.0","method":"m","params":"big\n\"text\""})"},
        {"{\"jsonrpc\":\"2.0\",\"result\":{\"a\":[1,-2,[],{}],\"b\":\"x\\u001fy\xc3\xa9\\\\\"},\"id\":2}",
         "{\"jsonrpc\":\"2.0\",\"result\":{\"a\":[1,-2,[],{}],\"b\":\"x\\u001fy\xc3\xa9\\\\\"},\"id\":2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(round_trip(c.input), c.expected);
        auto m = parse_message(c.input);
        ASSERT_TRUE(m);
        const Message copy = *m;
        std::string out;
        serialize_message(out, copy);
        EXPECT_EQ(out, c.expected);
        auto tree = parse_json(c.input);
        ASSERT_TRUE(tree);
        const auto* value = tree->as_object().if_contains("params");
        if (!value) value = tree->as_object().if_contains("result");
        const auto* req = std::get_if<Notification>(&copy);
        const auto* res = std::get_if<ResponseSuccess>(&copy);
        const auto* rq = std::get_if<Request>(&copy);
        EXPECT_EQ(req ? req->params.get() : res ? res->result.get() : rq->params.get(), *value);
    }
}

// A value read on demand is the tree the whole text gives, with the repeated members noted at the
// same lines and columns of the message.
TEST(MessageParse, ParamsReadOnDemandEqualTheWholeTree) {
    const std::string texts[] = {
        R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"b":[1.5,-0,18446744073709551615,"\u00e9"],"a":{"x":1,"x":2}}})",
        "{\"jsonrpc\":\"2.0\",\n  \"method\":\"m\",\n    \"params\": {\"z\":\n[{\"q\":1,\n \"q\":2}], \"z\":3, \"y\":null, \"y\":1}}",
        "{\"jsonrpc\":\"2.0\",\"id\":5,\n\"result\":\t{\"r\":1, \"r\":2}\n}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto whole = parse_json(text);
        ASSERT_TRUE(whole);
        const auto& want = whole->as_object().contains("params") ? whole->at("params") : whole->at("result");
        auto m = parse_message(text);
        ASSERT_TRUE(m);
        const auto* req = std::get_if<Notification>(&*m);
        const boost::json::value& got = req ? req->params.get() : std::get<ResponseSuccess>(*m).result.get();
        EXPECT_EQ(got, want);
        EXPECT_EQ(to_json_text(got), to_json_text(want));
        // Every object of both trees, side by side: the same names noted, at the same places.
        std::vector<std::pair<const boost::json::value*, const boost::json::value*>> todo{{&got, &want}};
        std::size_t noted = 0;
        while (!todo.empty()) {
            auto [g, w] = todo.back();
            todo.pop_back();
            if (g->is_object()) {
                for (const auto& member : w->as_object()) {
                    const RepeatedMember* a = repeated_member(g->as_object(), member.key());
                    const RepeatedMember* b = repeated_member(w->as_object(), member.key());
                    ASSERT_EQ(a == nullptr, b == nullptr) << member.key();
                    if (a) {
                        ++noted;
                        EXPECT_EQ(std::tie(a->name, a->line, a->column), std::tie(b->name, b->line, b->column));
                    }
                    todo.emplace_back(&g->as_object().at(member.key()), &member.value());
                }
            } else if (g->is_array()) {
                for (std::size_t i = 0; i < g->as_array().size(); ++i) todo.emplace_back(&g->as_array()[i], &w->as_array()[i]);
            }
        }
        EXPECT_GT(noted, 0u);
    }
}

// Whatever is wrong inside a carried value fails the whole message, with the reader's own error.
TEST(MessageParse, InvalidParamsAreStillRefused) {
    const std::string bodies[] = {
        R"({"a":1,})", R"([1 2])", R"({"a":"x)", "\"\xff\"", R"(1e400)", R"([-])", R"({"a":01})",
        R"("\u12")", std::string(128, '[') + std::string(128, ']'), R"(tru)", R"({"a" 1})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        for (std::string member : {"params", "result"}) {
            std::string text = member == "params" ? R"({"jsonrpc":"2.0","method":"m","params":)" + body + "}"
                                                  : R"({"jsonrpc":"2.0","id":1,"result":)" + body + "}";
            auto tree = parse_json(text);
            ASSERT_FALSE(tree);
            EXPECT_EQ(round_trip(text), "error: " + tree.error().report());
        }
    }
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

// Queues are bounded by weight, so a large body must weigh about its size however it is held: as
// the text it arrived as, or as a tree the proxy built (a document it opens on a server's behalf).
TEST(MessageWeight, LargeBodiesWeighAboutTheirSize) {
    const std::string text(100 * 1024, 'x');
    auto parsed = parse_message(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"text":")" + text + R"("}})");
    ASSERT_TRUE(parsed);
    boost::json::object document{{"text", text}, {"uri", "file:///a"}};
    Message built = Notification{"textDocument/didOpen", boost::json::object{{"textDocument", document}}};
    Message error = ResponseError{Error{-1, "e", boost::json::value(text)}, RequestId("a")};
    for (const Message* m : {&*parsed, &built, &error}) {
        EXPECT_GE(message_weight(*m), text.size());
        EXPECT_LT(message_weight(*m), text.size() + 512);
    }
    EXPECT_LT(message_weight(Notification{"x", nullptr}), 512u);
}

// A tree of many small parts weighs what it holds, several times its text.
TEST(MessageWeight, ATreeOfManySmallPartsWeighsWhatItHolds) {
    std::string params = "[0";
    for (int i = 1; i < 10000; ++i) params += ",0";
    params += "]";
    auto parsed = parse_message(R"({"jsonrpc":"2.0","method":"m","params":)" + params + "}");
    ASSERT_TRUE(parsed);
    (void)std::get<Notification>(*parsed).params.edit();
    EXPECT_GE(message_weight(*parsed), 10000u * sizeof(boost::json::value));
}

// A look at a carried body for a log line or a report keeps no tree of it with the message (which
// then waits in queues bounded by its weight); a tree read to work with is kept, and weighed.
TEST(MessageWeight, ALookLeavesNoTreeAndAKeptTreeIsWeighed) {
    const std::string text(100 * 1024, 'x');
    auto parsed = parse_message(R"({"jsonrpc":"2.0","id":1,"result":[")" + text + R"("]})");
    ASSERT_TRUE(parsed);
    const std::size_t before = message_weight(*parsed);
    EXPECT_NE(tl::debug(*parsed).find(text), std::string::npos);
    EXPECT_EQ(message_weight(*parsed), before);
    (void)std::get<ResponseSuccess>(*parsed).result.get();
    EXPECT_GE(message_weight(*parsed), before + text.size());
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
