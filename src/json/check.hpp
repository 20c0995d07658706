#pragma once
// A strict check of one JSON value's text that builds nothing, for the large values a message
// carries as text (a request's params, a response's result). Boost.JSON's parser decodes every
// string it validates, byte by byte once a string holds escapes, and source text is full of them;
// this check looks at sixteen bytes at a time and only stops at quotes, backslashes, control bytes
// and the bytes of multi-byte characters.
//
// It answers "surely valid" or "not sure", never "invalid": whatever it accepts, the parser accepts
// too, with the same value; on anything else (bad text, and also rare good text such as numbers
// beyond the double range or very deep nesting) it answers npos, and the caller asks the parser,
// which gives the exact verdict and its error text.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tl::lsp::check {

inline constexpr std::size_t npos = std::string_view::npos;

// Nesting below the value at which the check stops being sure: well inside the parser's limit for
// a value that stands one level down in a message.
inline constexpr std::size_t max_depth = 100;

// Members of an object value beyond which their places are not noted.
inline constexpr std::size_t max_noted_members = 64;

// `pos` at the first byte of a value (no whitespace before it): the position just past its last
// byte, or npos. When `members` is given and the value is an object whose member names hold no
// escapes and number at most max_noted_members, they are written there (offsets into `t`);
// otherwise it is left empty. When `compact` is given, it tells whether the text is exactly the
// compact form that the writer gives the value (no whitespace, only the escapes the writer uses,
// integers the parser keeps as integers, no member given twice in one object): such a text can be
// written on as it stands. A "no" there may also mean "not sure".
std::size_t value(std::string_view t, std::size_t pos, std::optional<std::vector<MemberAt>>* members = nullptr,
                  bool* compact = nullptr);

}  // namespace tl::lsp::check
