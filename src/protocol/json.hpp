#pragma once
// Generic JSON values as messages carry them: Boost.JSON values (objects keep insertion order),
// parsed with a nesting limit and written in the compact wire form.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace tl::lsp {

// Parses one JSON text: nesting limit 128, surrounding whitespace skipped, "trailing characters"
// error; a member given twice keeps its first position and last content.
Result<boost::json::value> parse_json(std::string_view text);

// Compact JSON, mandatory escapes only (control chars as \u00xx lower-case), raw UTF-8,
// doubles in shortest round-trip form with ".0" added when no point/exponent, insertion order.
void write_json(std::string& out, const boost::json::value& v);
std::string to_json_text(const boost::json::value& v);

// Debug form of a generic value.
void debug_fmt(std::string& out, const boost::json::value& v);

}  // namespace tl::lsp
