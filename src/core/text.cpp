#include "core/text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace tl {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

template <std::integral T>
Result<T> parse_decimal(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) return fail("invalid digit found in string");
    }
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
    }
    T value{};
    // from_chars takes the minus sign itself but not a plus.
    const char* first = negative ? digits.data() - 1 : digits.data();
    auto r = std::from_chars(first, digits.data() + digits.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    if (r.ec != std::errc{}) return fail("invalid digit found in string");
    return value;
}

template Result<std::uint16_t> parse_decimal(std::string_view);
template Result<std::uint32_t> parse_decimal(std::string_view);
template Result<std::uint64_t> parse_decimal(std::string_view);
template Result<std::int32_t> parse_decimal(std::string_view);
template Result<std::int64_t> parse_decimal(std::string_view);

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 &&
            (lo = hex_value(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace tl
