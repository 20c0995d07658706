#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8

#include <boost/json/parse.hpp>

#include "core/debug.hpp"
#include "protocol/uri.hpp"
#include "../fuzz/uri_expression.hpp"

namespace {

using tl::lsp::Uri;
using std::nullopt;

constexpr const char* kScheme = "[UriError]: Scheme contains illegal characters.";
constexpr const char* kTwoSlashes =
    "[UriError]: If a URI does not contain an authority component, then the path cannot begin with two "
    "slash characters (\"//\")";

TEST(ParseUri, Splits) {
    struct Case {
        std::string text;
        Uri expected;
    };
    const std::vector<Case> cases = {
        {"file:///home/u/a%20b.ts", {"file", "", "/home/u/a b.ts", nullopt, nullopt}},
        {"untitled:Untitled-1", {"untitled", "", "Untitled-1", nullopt, nullopt}},
        {"Untitled-1", {"", "", "Untitled-1", nullopt, nullopt}},
        {"", {"", "", "", nullopt, nullopt}},
        {"a_b:x", {"a_b", "", "x", nullopt, nullopt}},
        {"1a:x", {"1a", "", "x", nullopt, nullopt}},
        {"\xC3\xA9" "1+.-:x", {"\xC3\xA9" "1+.-", "", "x", nullopt, nullopt}},  // Unicode word character
        // Marks, connector punctuation and the joiners are word characters too.
        {"a\xCC\x81:x", {"a\xCC\x81", "", "x", nullopt, nullopt}},
        {"a\xE0\xA4\xBE:x", {"a\xE0\xA4\xBE", "", "x", nullopt, nullopt}},
        {"a\xE2\x80\xBF" "b:x", {"a\xE2\x80\xBF" "b", "", "x", nullopt, nullopt}},
        {"a\xE2\x80\x8D" "b:x", {"a\xE2\x80\x8D" "b", "", "x", nullopt, nullopt}},
        {"untitled:x?", {"untitled", "", "x", "", nullopt}},
        {"https://Host.Example:8080/p%3Fq?a=%41&b#fr%20ag",
         {"https", "Host.Example:8080", "/p?q", "a=A&b", "fr ag"}},
        {"s:/p#a\nb", {"s", "", "/p", nullopt, "a"}},  // nothing after a line break in the fragment
        {"x://a%40b@host/p", {"x", "a@b@host", "/p", nullopt, nullopt}},
        {"//host", {"", "host", "", nullopt, nullopt}},
        {"?#", {"", "", "", "", ""}},
        {"a:b:c", {"a", "", "b:c", nullopt, nullopt}},  // the scheme is the shortest prefix before ":"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = tl::lsp::parse_uri(c.text);
        ASSERT_TRUE(uri) << uri.error().message();
        EXPECT_EQ(*uri, c.expected) << tl::debug(*uri);
    }
}

// The split is defined by an expression; the parser cuts without running it, and must cut the
// same way on every kind of text.
TEST(SplitUri, AgreesWithTheExpression) {
    std::vector<std::string> texts = {
        "", ":", "::", ":x", "a:", "a:b", "a:b:c", "/a:b", "?a:b", "#a:b", "a/b:c", "a?b:c",
        "//", "///", "////", "a://", "a:////x", "a://h", "a://h:1/p?q#f", "//h?q", "//h#f",
        "?", "#", "?#", "#?", "??", "##", "a?b?c#d#e", "a#b\nc", "a#\n", "a#b\rc", "a?b\nc#d\ne",
        "a\n:b", "\n", "a:b\n", "file:///C:/x%20y", "untitled:Untitled-1", "x://a%40b@host/p",
        std::string("a\0b:c\0d", 7), "\xC3\xA9:x", "\xC3\xA9\xC3\xA9//x", "\xFF", "a:\xC3", "a#\xED\xA0\x80",
        "a:\xF0\x9F\x98\x80", "\xF4\x90\x80\x80",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        auto expected = tl::test::split_by_expression(text);
        auto parts = tl::lsp::split_uri(text);
        ASSERT_EQ(parts.has_value(), expected.has_value());
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, expected->scheme);
        EXPECT_EQ(parts->authority, expected->authority);
        EXPECT_EQ(parts->path, expected->path);
        EXPECT_EQ(parts->query, expected->query);
        EXPECT_EQ(parts->fragment, expected->fragment);
    }
}

TEST(ParseUri, Rejects) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"-a:x", kScheme},
        {"a b:x", kScheme},
        // Numbers that are not decimal digits are not word characters.
        {"\xC2\xB2:x", kScheme},
        {"\xC2\xBD:x", kScheme},
        {"a\n:x", kScheme},  // "$" ends the text, not a final line break
        {"file:////x", kTwoSlashes},
        {"file:///%2Fx", kTwoSlashes},  // the check sees the decoded path
        {"\xFF", "Invalid URI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = tl::lsp::parse_uri(c.text);
        ASSERT_FALSE(uri);
        EXPECT_EQ(uri.error().message(), c.error);
    }
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(PercentDecodeUri, Runs) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"%41%42", "AB"},
        {"%E4%B8%AD", "\xE4\xB8\xAD"},
        {"%e4%b8%ad", "\xE4\xB8\xAD"},
        {"%zz", "%zz"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%41%zz%42", "A%zzB"},
        {"%E4%B8", "\xEF\xBF\xBD"},            // one truncated sequence, one replacement
        {"%C3%28", "\xEF\xBF\xBD("},           // the byte after a bad lead stays itself
        {"%F0%9F%98%80x", "\xF0\x9F\x98\x80x"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is never valid
        {"a%2", "a%2"},
        {"100%", "100%"},
        {"%41b%42", "AbB"},
        {"%%41", "%A"},
        {"%4%41", "%4A"},
        // Runs far longer than any usual name: a long query, a long name in a non-Latin script.
        {"q=" + repeat("%41", 5000) + "&x", "q=" + std::string(5000, 'A') + "&x"},
        {repeat("%E4%B8%AD", 2000) + "/" + repeat("%41", 3000),
         repeat("\xE4\xB8\xAD", 2000) + "/" + std::string(3000, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(tl::lsp::percent_decode_uri(c.in), c.out);
    }
}

TEST(UriToString, Encodes) {
    struct Case {
        Uri uri;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"file", "", "/C:/Users/a b/x.ts", nullopt, nullopt}, "file:///c%3A/Users/a%20b/x.ts"},
        {{"ssh", "Ann@Box:8080", "/a+b", "x=1", nullopt}, "ssh://Ann@box:8080/a%2Bb?x%3D1"},
        {{"s", "u[1]:p:[x]@H", "", nullopt, nullopt}, "s://u%5B1%5D:p:[x]@h"},
        {{"s", "a@b@C", "", nullopt, nullopt}, "s://a@b%40c"},
        {{"s", "[::1]:80", "/", nullopt, nullopt}, "s://[::1]:80/"},
        // The port part cannot end the authority or start a path, query, fragment or user part.
        {{"file", "h:/etc/shadow?", "/a.ts", nullopt, nullopt}, "file://h:%2Fetc%2Fshadow%3F/a.ts"},
        {{"s", "u@H:1#x@2", "", nullopt, nullopt}, "s://u@h:1%23x%402"},
        {{"", "", "C:/x", nullopt, nullopt}, "c%3A/x"},
        {{"", "", "/c:/x", nullopt, nullopt}, "/c%3A/x"},
        {{"", "", "/\xC3\xA9", nullopt, nullopt}, "/\xC3\xA9"},
        {{"", "", "\xC3\xA9", nullopt, nullopt}, "\xC3\xA9"},
        {{"", "", "/", nullopt, nullopt}, "/"},
        {{"file", "", "", nullopt, nullopt}, "file://"},
        {{"untitled", "", "x", "", nullopt}, "untitled:x?"},
        {{"untitled", "", "x", nullopt, ""}, "untitled:x#"},
        // A percent sign of the name is written escaped, or it would start an escape of its own.
        {{"u", "", "/a%b<\"~", "p/q", "a#b"}, "u:/a%25b<\"~?p%2Fq#a%23b"},
        {{"u", "", "/!$&'()*,;=@", nullopt, nullopt}, "u:/%21%24%26%27%28%29%2A%2C%3B%3D%40"},
        {{"u", "\xC3\x84" "BC.example", "", nullopt, nullopt}, "u://\xC3\xA4" "bc.example"},
        {{"u", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "", nullopt, nullopt},  // final sigma
         "u://\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        // ... also before punctuation that a word passes over, and after it; not inside a word.
        {{"u", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.EXAMPLE", "", nullopt, nullopt},
         "u://\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.example"},
        {{"u", "A.\xCE\xA3", "", nullopt, nullopt}, "u://a.\xCF\x82"},
        {{"u", "\xCE\x9F\xCE\xA3'", "", nullopt, nullopt}, "u://\xCE\xBF\xCF\x82%27"},
        {{"u", "\xCE\xA3" "A", "", nullopt, nullopt}, "u://\xCF\x83" "a"},
        {{"", "", "", nullopt, nullopt}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tl::lsp::uri_to_string(c.uri), c.text);
    }
}

TEST(UriToString, RoundTrips) {
    for (std::string text : {"file:///home/u/a%20b.ts", "untitled:Untitled-1", "Untitled-1", "", "untitled:x?",
                             "file:///home/u/x.ts#L3", "file://h:%2Fetc%2Fshadow%3F/a.ts"}) {
        SCOPED_TRACE(text);
        auto uri = tl::lsp::parse_uri(text);
        ASSERT_TRUE(uri);
        EXPECT_EQ(tl::lsp::uri_to_string(*uri), text);
    }
}

TEST(UriFromComponents, ReplacesNamedParts) {
    const Uri base{"b", "auth", "/p", "q", "f"};
    auto from = [&](std::string_view json) { return tl::lsp::uri_from_components(base, boost::json::parse(json)); };
    EXPECT_EQ(from(R"({"scheme":"file","authority":"","path":"/a","query":5})"),
              (Uri{"file", "", "/a", nullopt, "f"}));
    EXPECT_EQ(from(R"({"scheme":1,"fragment":"x","other":true})"), (Uri{"", "auth", "/p", "q", "x"}));
    EXPECT_EQ(from(R"({"query":null,"fragment":null})"), (Uri{"b", "auth", "/p", nullopt, nullopt}));
    EXPECT_EQ(from(R"("file:///x")"), base);
}

}  // namespace
