#pragma once
// A light walk over JSON text that a parser has already accepted: where a value begins and ends,
// which members an object holds, without building anything. It trusts the text's grammar but
// never reads outside it: on anything unexpected it answers `npos`, and the caller takes the
// slower road over a parsed tree.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tl::lsp::scan {

inline constexpr std::size_t npos = std::string_view::npos;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skip_ws(std::string_view t, std::size_t pos) {
    while (pos < t.size() && is_ws(t[pos])) ++pos;
    return pos;
}

// The high bit of a byte of `w` set where it is a quote or a backslash. Exact for the lowest such
// byte; above it a borrow may mark others, so only the lowest is used.
inline std::uint64_t quote_or_backslash(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    return (((q - ones) & ~q) | ((b - ones) & ~b)) & high;
}

// `pos` at an opening quote: the position just past the closing one. `escaped` tells whether the
// string holds a backslash (its text then differs from its content).
inline std::size_t skip_string(std::string_view t, std::size_t pos, bool* escaped = nullptr) {
    if (pos >= t.size() || t[pos] != '"') return npos;
    ++pos;
    for (;;) {
        // Large strings (source text) are most of a big message: eight bytes at a time, straight
        // to the next quote or backslash.
        if constexpr (std::endian::native == std::endian::little) {
            while (pos + 8 <= t.size()) {
                std::uint64_t w;
                std::memcpy(&w, t.data() + pos, 8);
                std::uint64_t m = quote_or_backslash(w);
                if (m != 0) {
                    pos += static_cast<std::size_t>(std::countr_zero(m)) / 8;
                    break;
                }
                pos += 8;
            }
        }
        if (pos >= t.size()) return npos;
        char c = t[pos];
        if (c == '"') return pos + 1;
        if (c == '\\') {
            if (escaped) *escaped = true;
            pos += 2;
        } else {
            ++pos;
        }
    }
}

// `pos` at the first byte of a value: the position just past its last byte.
inline std::size_t skip_value(std::string_view t, std::size_t pos) {
    if (pos >= t.size()) return npos;
    char c = t[pos];
    if (c == '"') return skip_string(t, pos);
    if (c != '{' && c != '[') {
        // A number or a literal: up to the next delimiter.
        while (pos < t.size() && !is_ws(t[pos]) && t[pos] != ',' && t[pos] != '}' && t[pos] != ']') ++pos;
        return pos;
    }
    std::size_t depth = 0;
    while (pos < t.size()) {
        c = t[pos];
        if (c == '"') {
            pos = skip_string(t, pos);
            if (pos == npos) return npos;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return pos + 1;
        }
        ++pos;
    }
    return npos;
}

// One member of an object as it stands in the text.
struct MemberSpan {
    std::string_view key;  // the key's text between its quotes
    bool key_escaped = false;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

// Calls `f(const MemberSpan&)` for each member of the object at `pos` (at its '{'), in text order,
// until `f` answers false. Answers the position just past the object, or `npos` when the text is
// not an object there (or `f` stopped early).
template <class F>
std::size_t for_each_member(std::string_view t, std::size_t pos, F&& f) {
    if (pos >= t.size() || t[pos] != '{') return npos;
    pos = skip_ws(t, pos + 1);
    if (pos < t.size() && t[pos] == '}') return pos + 1;
    while (pos < t.size()) {
        MemberSpan m;
        std::size_t key_end = skip_string(t, pos, &m.key_escaped);
        if (key_end == npos) return npos;
        m.key = t.substr(pos + 1, key_end - pos - 2);
        pos = skip_ws(t, key_end);
        if (pos >= t.size() || t[pos] != ':') return npos;
        m.value_begin = skip_ws(t, pos + 1);
        m.value_end = skip_value(t, m.value_begin);
        if (m.value_end == npos) return npos;
        if (!f(static_cast<const MemberSpan&>(m))) return npos;
        pos = skip_ws(t, m.value_end);
        if (pos >= t.size()) return npos;
        if (t[pos] == '}') return pos + 1;
        if (t[pos] != ',') return npos;
        pos = skip_ws(t, pos + 1);
    }
    return npos;
}

}  // namespace tl::lsp::scan
