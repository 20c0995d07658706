#pragma once
// UTF-8 validation with the position and kind of the first fault, lossy decoding (each invalid
// sequence becomes U+FFFD) for showing bad input in error texts, and code points to and from
// UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tl {

struct Utf8Fault {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence; 0 when the text ends inside a sequence.
    std::size_t error_len = 0;
};

// One sequence at `p`, whose lead byte is 0x80 or above, in a text with `avail` bytes from `p`:
// its width (2 to 4) when it is well formed, else 0 with `bad_at` the length of the invalid part
// (1 for a lead byte that starts no sequence, else the offset of the byte that breaks it), or 0
// when the text ends inside the sequence: what Utf8Fault calls error_len.
[[nodiscard]] inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad_at) {
    unsigned char c = p[0];
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        width = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        width = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad_at = 1;
        return 0;
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (k >= avail) {
            bad_at = 0;
            return 0;
        }
        unsigned char d = p[k];
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) {
            bad_at = k;
            return 0;
        }
    }
    return width;
}

[[nodiscard]] std::optional<Utf8Fault> check_utf8(std::string_view s);
[[nodiscard]] inline bool is_valid_utf8(std::string_view s) { return !check_utf8(s); }
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
[[nodiscard]] std::string utf8_error_text(const Utf8Fault& f);
[[nodiscard]] std::string lossy_utf8(std::string_view s);

// The code point that starts at byte `i` of valid UTF-8; `i` moves past it.
[[nodiscard]] char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Whether a code point is white space in Unicode's sense (the White_Space property).
[[nodiscard]] bool is_unicode_whitespace(char32_t cp);
// Valid UTF-8 without the white space at its end.
[[nodiscard]] std::string_view trim_end_whitespace(std::string_view s);

}  // namespace tl
