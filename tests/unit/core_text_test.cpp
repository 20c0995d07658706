#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace {

// One row: the text, then what each parse gives ("=" value or the error text).
template <class T>
std::string parsed(std::string_view s) {
    auto r = tl::parse_decimal<T>(s);
    return r ? "=" + std::to_string(*r) : r.error().message();
}

TEST(ParseDecimal, SignsDigitsAndRange) {
    struct Row {
        const char* text;
        const char* as_u16;
        const char* as_i32;
    };
    const Row rows[] = {
        {"", "cannot parse integer from empty string", "cannot parse integer from empty string"},
        {"0", "=0", "=0"},
        {"+42", "=42", "=42"},
        {"-42", "invalid digit found in string", "=-42"},
        {"+", "invalid digit found in string", "invalid digit found in string"},
        {"-", "invalid digit found in string", "invalid digit found in string"},
        {"+-1", "invalid digit found in string", "invalid digit found in string"},
        {" 1", "invalid digit found in string", "invalid digit found in string"},
        {"1 ", "invalid digit found in string", "invalid digit found in string"},
        {"0x10", "invalid digit found in string", "invalid digit found in string"},
        {"65535", "=65535", "=65535"},
        {"65536", "number too large to fit in target type", "=65536"},
        {"2147483648", "number too large to fit in target type", "number too large to fit in target type"},
        {"-2147483648", "invalid digit found in string", "=-2147483648"},
        {"-2147483649", "invalid digit found in string", "number too small to fit in target type"},
        {"000000000000000000000007", "=7", "=7"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parsed<std::uint16_t>(row.text), row.as_u16) << row.text;
        EXPECT_EQ(parsed<std::int32_t>(row.text), row.as_i32) << row.text;
    }
    EXPECT_EQ(parsed<std::uint64_t>("18446744073709551615"), "=18446744073709551615");
    EXPECT_EQ(parsed<std::uint64_t>("18446744073709551616"), "number too large to fit in target type");
}

TEST(PercentDecode, HexPairsOnlyAnyCase) {
    EXPECT_EQ(tl::percent_decode("a%20b%2fc%2F"), "a b/c/");
    EXPECT_EQ(tl::percent_decode("%zz%4%"), "%zz%4%");
    EXPECT_EQ(tl::percent_decode("%%41"), "%A");
    EXPECT_EQ(tl::percent_decode("%C3%A9%ff"), "\xC3\xA9\xFF");
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
    EXPECT_EQ(tl::ascii_lower("Content-LENGTH \xC3\x89"), "content-length \xC3\x89");
}

// Where the first fault is and how long its invalid part is; error texts name both.
TEST(Utf8Check, FaultPositionAndLength) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::size_t, std::size_t>> fault;  // valid_up_to, error_len
    };
    const Case cases[] = {
        {"plain ascii text, long enough for the eight-byte steps", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt},
        {"\xFF", std::pair{0, 1}},
        {"abc\x80", std::pair{3, 1}},
        {"\xC1\xBF", std::pair{0, 1}},          // overlong lead
        {"\xE0\x80\x80", std::pair{0, 1}},      // overlong
        {"\xED\xA0\x80", std::pair{0, 1}},      // surrogate
        {"\xF4\x90\x80\x80", std::pair{0, 1}},  // beyond U+10FFFF
        {"\xE2\x82x", std::pair{0, 2}},
        {"\xF0\x9F\x98x", std::pair{0, 3}},
        {"a\xC3", std::pair{1, 0}},               // ends inside
        {"\xF0\x9F\x98", std::pair{0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto fault = tl::check_utf8(c.text);
        ASSERT_EQ(fault.has_value(), c.fault.has_value());
        if (!fault) continue;
        EXPECT_EQ(fault->valid_up_to, c.fault->first);
        EXPECT_EQ(fault->error_len, c.fault->second);
    }
}

TEST(Utf8CodePoints, RoundTripEveryWidth) {
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) {
        std::string text;
        tl::append_utf8(text, cp);
        EXPECT_TRUE(tl::is_valid_utf8(text));
        std::size_t i = 0;
        EXPECT_EQ(tl::next_code_point(text, i), cp);
        EXPECT_EQ(i, text.size());
    }
}

TEST(Utf8Trim, TrailingUnicodeWhiteSpaceGoesTheRestStays) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a \t\r\n", "a"},
        {"a\u3000\u00a0\u2009\u0085", "a"},
        {" \t", ""},
        {"", ""},
        {" lead kept", " lead kept"},
        // Not white space: zero-width space, and the last byte of another character.
        {"a\u200b", "a\u200b"},
        {"\u00e9", "\u00e9"},
        {"\u4e2d\u3000", "\u4e2d"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(tl::trim_end_whitespace(in), out) << in;
}

}  // namespace
