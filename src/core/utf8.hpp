#pragma once
// UTF-8 validation with the position and kind of the first fault, and lossy decoding (each
// invalid sequence becomes U+FFFD) for showing bad input in error texts.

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

}  // namespace tl
