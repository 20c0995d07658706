#pragma once
// Small text helpers shared by the readers of environment values, protocol headers, URIs and
// configuration documents.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tl {

// ASCII lower-casing; other bytes (UTF-8 sequences included) are kept.
[[nodiscard]] constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view s);

// A whole text as a decimal integer of type T: one optional sign ("+", or "-" for signed types),
// then digits only. Errors: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type", "number too small to fit in target type".
template <std::integral T>
[[nodiscard]] Result<T> parse_decimal(std::string_view s);

extern template Result<std::uint16_t> parse_decimal(std::string_view);
extern template Result<std::uint32_t> parse_decimal(std::string_view);
extern template Result<std::uint64_t> parse_decimal(std::string_view);
extern template Result<std::int32_t> parse_decimal(std::string_view);
extern template Result<std::int64_t> parse_decimal(std::string_view);

// Replaces each "%xx" (two hex digits, any case) by its byte; a "%" without two hex digits after
// it is kept as it is. The result may not be UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view s);

}  // namespace tl
