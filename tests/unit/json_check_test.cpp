// The strict check of carried values, and the direct reads of common messages built on it: both
// must agree with the parser wherever they answer, and leave everything else to it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/check.hpp"
#include "json/json.hpp"
#include "protocol/message.hpp"

namespace tl::lsp {
// Found by the vector's comparison through the argument's namespace.
bool operator==(const MemberAt& a, const MemberAt& b) {
    return a.key_begin == b.key_begin && a.key_size == b.key_size && a.value_begin == b.value_begin &&
           a.value_end == b.value_end;
}
}  // namespace tl::lsp

namespace {

using namespace tl::lsp;

enum class Verdict {
    Sure,    // valid, and the check says so
    Unsure,  // valid, but the check leaves it to the parser
    Invalid  // the parser refuses it, and the check is never sure of it
};

const char* name_of(Verdict v) {
    switch (v) {
        case Verdict::Sure: return "sure";
        case Verdict::Unsure: return "unsure";
        default: return "invalid";
    }
}

// Holds one text against its verdict and against the parser.
void expect_verdict(const std::string& text, Verdict want) {
    SCOPED_TRACE(testing::Message() << "text: " << text << " (" << name_of(want) << ")");
    bool sure = check::value(text, 0) == text.size();
    bool parses = parse_json(text).has_value();
    EXPECT_EQ(sure, want == Verdict::Sure);
    EXPECT_EQ(parses, want != Verdict::Invalid);
}

TEST(StrictCheck, VerdictTable) {
    struct Row {
        std::string text;
        Verdict verdict;
    };
    const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
    const std::string deep = std::string(101, '[') + std::string(101, ']');
    // Objects and arrays in turn, below and beyond 64 levels.
    std::string mixed = "1";
    for (int i = 0; i < 90; ++i) mixed = i % 3 == 0 ? "[" + mixed + ",2]" : "{\"a\":" + mixed + ",\"b\":[]}";
    std::string mixed_bad = mixed;
    // An object closed as an array, some 60 levels down.
    std::size_t close = mixed_bad.size();
    for (int i = 0; i < 30; ++i) close = mixed_bad.rfind('}', close - 1);
    mixed_bad[close] = ']';
    const Row rows[] = {
        {R"({"a":[1,-2,0,3.5,-0.25e+3,1E2,true,false,null,"x",{},[]],"b":{"c":""}})", Verdict::Sure},
        {" [ 1 , { \"a\" : \"b\" } ] ", Verdict::Unsure},  // the check starts at a value, no space
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00\"", Verdict::Sure},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", Verdict::Sure},
        {"-0", Verdict::Sure},
        {"123456789012345678", Verdict::Sure},
        // Valid, but only the parser knows for sure: a number below the double range, nesting
        // deeper than the check follows.
        {"1e-400", Verdict::Unsure},
        {"1e0001", Verdict::Unsure},
        {"0." + std::string(70, '0') + "1", Verdict::Unsure},
        {"12345678901234567890123", Verdict::Sure},
        {deep_ok, Verdict::Sure},
        {deep, Verdict::Unsure},
        {mixed, Verdict::Sure},
        // Invalid.
        {R"("\ud800")", Verdict::Invalid},
        {R"("\udc00")", Verdict::Invalid},
        {R"("\ud800\u0041")", Verdict::Invalid},
        {"1e400", Verdict::Invalid},
        {"0e918446744073709551616", Verdict::Invalid},
        {"", Verdict::Invalid},
        {"01", Verdict::Invalid},
        {"1.", Verdict::Invalid},
        {".5", Verdict::Invalid},
        {"-", Verdict::Invalid},
        {"1e", Verdict::Invalid},
        {"+1", Verdict::Invalid},
        {"tru", Verdict::Invalid},
        {"nul", Verdict::Invalid},
        {"[1,]", Verdict::Invalid},
        {"{\"a\":1,}", Verdict::Invalid},
        {"{\"a\" 1}", Verdict::Invalid},
        {"{1:1}", Verdict::Invalid},
        {"[1 2]", Verdict::Invalid},
        {"[1}", Verdict::Invalid},
        {"{\"a\":1]", Verdict::Invalid},
        {"[", Verdict::Invalid},
        {"\"abc", Verdict::Invalid},
        {"\"a\\\"", Verdict::Invalid},
        {"\"\\x\"", Verdict::Invalid},
        {"\"\\u12\"", Verdict::Invalid},
        {"\"\\u12G4\"", Verdict::Invalid},
        {std::string("\"a\x01\""), Verdict::Invalid},
        {"\"\t\"", Verdict::Invalid},
        {"\"\xc0\x80\"", Verdict::Invalid},          // overlong
        {"\"\xe0\x80\x80\"", Verdict::Invalid},      // overlong
        {"\"\xed\xa0\x80\"", Verdict::Invalid},      // a surrogate in UTF-8
        {"\"\xf4\x90\x80\x80\"", Verdict::Invalid},  // beyond U+10FFFF
        {"\"\xe2\x82\"", Verdict::Invalid},          // cut short
        {"\"\x80\"", Verdict::Invalid},
        {mixed_bad, Verdict::Invalid},
        {"[1]x", Verdict::Invalid},
        {"[1] ", Verdict::Unsure},  // the value ends before the space: the check answers 3
    };
    for (const Row& r : rows) expect_verdict(r.text, r.verdict);
    // The end of a value inside a longer text.
    EXPECT_EQ(check::value(R"(x:{"a":[1,2]} ,)", 2), 13u);
    EXPECT_EQ(check::value("[1] ", 0), 3u);
}

// A text is called compact exactly where it is what the writer gives its value, so that it can go
// on as it stands: numbers (doubles included) as the writer spells them, only the escapes it uses,
// no whitespace, no member given twice.
TEST(StrictCheck, CompactExactlyWhereTheWriterAgrees) {
    const std::string texts[] = {
        R"({"a":[1,-2,0,123456789012345678]})",
        R"([1.5,0.1,-0.0,1.0,100.0,1e+300,2.5e-08,1.3927926388013963e-143])",
        R"(["x\u001fy\n\"\\/é"])",
        R"({"k":{"k":1},"j":{"k":2}})",
        R"([1E2,1e2,1.50,2.5e-8,-0,0.10,1e300])",
        R"([1 ,2])",
        R"(["\/"])",
        R"(["\u00e9"])",
        R"(["\u001F"])",
        R"({"a":1,"a":2})",
        R"([1234567890123456789,12345678901234567890123])",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        bool compact = false;
        ASSERT_EQ(check::value(text, 0, nullptr, &compact), text.size());
        auto tree = parse_json(text);
        ASSERT_TRUE(tree);
        EXPECT_EQ(compact, to_json_text(*tree) == text);
    }
    // Doubles in the writer's spelling are taken as they stand.
    bool compact = false;
    const std::string doubles = R"([1.5,0.1,-0.0,1.0,1e+300,2.5e-08])";
    ASSERT_EQ(check::value(doubles, 0, nullptr, &compact), doubles.size());
    EXPECT_TRUE(compact);
}

// Sixteen or sixty-four bytes are looked at a time, and which bytes are escaped is worked out for
// a block at once: every kind of byte a string can hold, at every place around the block borders,
// with runs of backslashes that end a block escaped or not.
TEST(StrictCheck, EveryKindOfByteAtEveryPlaceOfABlock) {
    struct Piece {
        std::string text;
        Verdict verdict;
    };
    const Piece pieces[] = {
        {"\\\"", Verdict::Sure},
        {"\\\\", Verdict::Sure},
        {"\\\\\\\"", Verdict::Sure},
        {"\\n\\t", Verdict::Sure},
        {"\\u00e9", Verdict::Sure},
        {"\\ud83d\\ude00", Verdict::Sure},
        {"\xc3\xa9", Verdict::Sure},
        {"\xf0\x9f\x98\x80", Verdict::Sure},
        {"\\ud83d", Verdict::Invalid},
        {"\\q", Verdict::Invalid},
        {"\\", Verdict::Invalid},  // escapes the closing quote
        {"\x01", Verdict::Invalid},
        {"\x1f", Verdict::Invalid},
        {"\xff", Verdict::Invalid},
        {"\xc3", Verdict::Invalid},
        {"\"", Verdict::Invalid},  // ends the string early
        {"\\\\\\\\\\\\", Verdict::Sure},        // six backslashes: three escaped ones
        {"\\\\\\\\\\\\\\n", Verdict::Sure},   // three escaped backslashes, then \n
        {"\\\\\\\\\\\\\\", Verdict::Invalid},  // seven: the last escapes the closing quote
        {"\\\\\\\"", Verdict::Sure},             // an escaped backslash, then \"
        {"\\\\\"", Verdict::Invalid},              // an escaped backslash, then the end, early
        {"\\\\\\u00e9", Verdict::Sure},
        {"\\\\\\q", Verdict::Invalid},
        {"\\\x01", Verdict::Invalid},
        {"\\\xc3\xa9", Verdict::Invalid},
    };
    for (const Piece& piece : pieces) {
        for (std::size_t at = 0; at < 140; ++at) {
            for (std::size_t tail : {0u, 1u, 15u, 16u, 17u, 30u, 63u, 64u, 65u}) {
                std::string text = "\"" + std::string(at, 'a') + piece.text + std::string(tail, 'c') + "\"";
                expect_verdict(text, piece.verdict);
                expect_verdict("[" + text + ",1]", piece.verdict);
            }
        }
    }
}

TEST(StrictCheck, NotesTheMembersOfAnObject) {
    auto noted = [](std::string_view text) {
        std::optional<std::vector<MemberAt>> members;
        EXPECT_EQ(check::value(text, 0, &members), text.size()) << text;
        return members;
    };
    std::string_view text = R"({ "a" : 1 , "bb":[2,{"x":3}] ,"":{"d":"}"} })";
    auto members = noted(text);
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), 3u);
    const char* want[][2] = {{"a", "1"}, {"bb", R"([2,{"x":3}])"}, {"", R"({"d":"}"})"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const MemberAt& m = (*members)[i];
        EXPECT_EQ(text.substr(m.key_begin, m.key_size), want[i][0]);
        EXPECT_EQ(text.substr(m.value_begin, m.value_end - m.value_begin), want[i][1]);
    }

    EXPECT_EQ(noted("{}"), std::vector<MemberAt>{});
    EXPECT_FALSE(noted("[1,2]").has_value());
    EXPECT_FALSE(noted(R"({"a":1,"b\n":2})").has_value());

    auto object_of = [](std::size_t n) {
        std::string s = "{";
        for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        return s + "}";
    };
    EXPECT_EQ(noted(object_of(check::max_noted_members))->size(), check::max_noted_members);
    EXPECT_FALSE(noted(object_of(check::max_noted_members + 1)).has_value());
}

// parse_message reads common messages straight from their text; whatever it answers (a message,
// or an error and its text), the read through the tree answers the same.
TEST(MessageParse, DirectReadsAgreeWithTheTree) {
    const std::string big(40000, 'x');
    const std::string texts[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"code/get_completion","params":{"textDocument":{"uri":"file:///w/a.ts"},"position":{"line":1,"character":2}}})",
        R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
        R"({"jsonrpc":"2.0","id":"abc","result":{"items":[1,2.5,"\"q\""]}})",
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"" + big + "\\n\\\"" + big + "\"}",
        " {\n \"params\" : [1, 2] ,\r\n\t\"method\":\"m\", \"jsonrpc\" : \"2.0\" , \"id\" : -17 }\n",
        "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":\n\n  {\"a\":\n1}}",
        R"({"jsonrpc":"2.0","id":null,"result":1})",
        R"({"jsonrpc":"2.0","id":1,"result":null})",
        // Ids the direct read leaves to the tree, and ones no message has.
        R"({"jsonrpc":"2.0","id":0,"result":1})",
        R"({"jsonrpc":"2.0","id":-0,"result":1})",
        R"({"jsonrpc":"2.0","id":123456789012345678,"result":1})",
        R"({"jsonrpc":"2.0","id":9223372036854775807,"result":1})",
        R"({"jsonrpc":"2.0","id":9223372036854775808,"result":1})",
        R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":1})",
        R"({"jsonrpc":"2.0","id":1.0,"result":1})",
        R"({"jsonrpc":"2.0","id":1e2,"result":1})",
        R"({"jsonrpc":"2.0","id":01,"result":1})",
        R"({"jsonrpc":"2.0","id":"a\"b","result":1})",
        R"({"jsonrpc":"2.0","id":"\u00e9","result":1})",
        "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\",\"result\":1}",
        "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\",\"result\":1}",
        "{\"jsonrpc\":\"2.0\",\"id\":\"a\x01\",\"result\":1}",
        // Methods and versions.
        R"({"jsonrpc":"2.0","method":"a\/b","params":1})",
        R"({"jsonrpc":"2.0","method":"","params":1,"id":2})",
        R"({"jsonrpc":"2.0","method":"m\u0000","params":1})",
        R"({"jsonrpc":"2.0","method":5,"params":1})",
        R"({"jsonrpc":"2.1","method":"m","params":1})",
        R"({"jsonrpc":"2\u002e0","method":"m","params":1})",
        R"({"jsonrpc": "2.0" ,"method":"m","params":1})",
        R"({"method":"m","params":1})",
        // Shapes that fit no variant, or only one with another member.
        R"({"jsonrpc":"2.0","method":"m","result":1})",
        R"({"jsonrpc":"2.0","method":"m","params":1,"result":2})",
        R"({"jsonrpc":"2.0","params":1,"id":1})",
        R"({"jsonrpc":"2.0","result":1})",
        R"({"jsonrpc":"2.0","params":1,"extra":2})",
        R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})",
        R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})",
        R"({"jsonrpc":"2.0","id":1,"id":2,"result":1})",
        R"({"jsonrpc":"2.0","id":1,"result":1,"result":2})",
        R"({"jsonrpc":"2.0","\u0069d":1,"result":1})",
        R"({"jsonrpc":"2.0","id":1,"result":{"a":1,"a":2}})",
        // Invalid text in each place.
        R"({"jsonrpc":"2.0","id":1,"result":{"a":1,}})",
        R"({"jsonrpc":"2.0","id":1,"result":"\ud800"})",
        R"({"jsonrpc":"2.0","id":1,"result":1e400})",
        R"({"jsonrpc":"2.0","id":1,"result":1e-400})",
        R"({"jsonrpc":"2.0","id":1 ,,"result":1})",
        R"({"jsonrpc":"2.0","id":1,"result":1} x)",
        R"({"jsonrpc":"2.0","id":1,"result":1)",
        R"({"jsonrpc":"2.0","id":1,"result":[1,2})",
        R"({"jsonrpc":"2.0","id":tru,"result":1})",
        R"({"jsonrpc":"2.0","id":{"a":},"result":1})",
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\n\"}",
        "{\"jsonrpc\":\"2.0\",\n\"id\":1,\n\"result\":\"\xff\"}",
        R"(["2.0","m",{"a":1},1])",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) : text);
        auto direct = parse_message(text);
        auto tree = detail::parse_message_by_tree(text);
        ASSERT_EQ(direct.has_value(), tree.has_value());
        if (!direct) {
            EXPECT_EQ(direct.error().report(), tree.error().report());
            continue;
        }
        std::string a, b;
        serialize_message(a, *direct);
        serialize_message(b, *tree);
        EXPECT_EQ(a, b);
        EXPECT_EQ(direct->index(), tree->index());
        auto slot_of = [](const Message& m) -> const JsonSlot* {
            if (const auto* r = std::get_if<Request>(&m)) return &r->params;
            if (const auto* n = std::get_if<Notification>(&m)) return &n->params;
            if (const auto* s = std::get_if<ResponseSuccess>(&m)) return &s->result;
            return nullptr;
        };
        const JsonSlot* x = slot_of(*direct);
        const JsonSlot* y = slot_of(*tree);
        ASSERT_EQ(x == nullptr, y == nullptr);
        if (!x) continue;
        EXPECT_EQ(x->has_text(), y->has_text());
        EXPECT_EQ(x->text(), y->text());
        EXPECT_EQ(x->origin().line, y->origin().line);
        EXPECT_EQ(x->origin().column, y->origin().column);
        EXPECT_EQ(x->members(), y->members());
        EXPECT_EQ(x->get(), y->get());
    }
}

}  // namespace
