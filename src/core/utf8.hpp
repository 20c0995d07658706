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

[[nodiscard]] std::optional<Utf8Fault> check_utf8(std::string_view s);
[[nodiscard]] inline bool is_valid_utf8(std::string_view s) { return !check_utf8(s); }
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
[[nodiscard]] std::string utf8_error_text(const Utf8Fault& f);
[[nodiscard]] std::string lossy_utf8(std::string_view s);

// The code point that starts at byte `i` of valid UTF-8; `i` moves past it.
[[nodiscard]] char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tl
