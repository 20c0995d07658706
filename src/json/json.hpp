#pragma once
// Generic JSON values as messages carry them: Boost.JSON values (objects keep insertion order),
// parsed with a nesting limit and written in the compact wire form.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace tl::lsp {

// Parses one JSON text: nesting limit 128, surrounding whitespace skipped, "trailing characters"
// error; a member given twice keeps its first position and last content.
Result<boost::json::value> parse_json(std::string_view text);

// How far the generic parser reads one JSON value from the start of `text`, nesting up to
// `max_depth` levels (parse_json's limit by default). `end` is where it stopped: the byte it could
// not take, the end of a text that ends too early, or the first byte behind a whole value and the
// whitespace after it. It says where a failed reading stopped, which parse_json does not.
struct ValueExtent {
    std::size_t end = 0;
    bool whole = false;
};
ValueExtent value_extent(std::string_view text, std::size_t max_depth = 128);

// Where a value's text stood inside the text it was cut from (line and column of its first byte,
// from 1), so that a value parsed on its own names the same positions as a parse of the whole.
// `shift` bytes were put in (or taken out, when negative) on line `shift_line` of the value's
// text since it was cut, ending at `shift_from`: columns behind that point on that line move back.
struct TextOrigin {
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t shift_line = 0;
    std::size_t shift_from = 0;
    std::ptrdiff_t shift = 0;
};

// parse_json for a text cut out of a larger one at `origin`.
Result<boost::json::value> parse_json_at(std::string_view text, const TextOrigin& origin);

// A member name that one object of a parsed text held more than once, with the position of the
// closing quote of its second occurrence (line and column from 1; both 0 when the name was written
// with escapes and the position is not known).
struct RepeatedMember {
    std::string name;
    std::size_t line = 0;
    std::size_t column = 0;
};

// Whether the text that `obj` was parsed from (by parse_json or parse_message) gave it the member
// `name` more than once; record readers use it to refuse a field given twice, which the tree alone
// no longer shows. It holds for the objects of the parsed tree and for values moved out of it; a
// copy, or an object changed after parsing, has forgotten it, so records are read from the parsed
// values themselves.
const RepeatedMember* repeated_member(const boost::json::object& obj, std::string_view name);

// The record readers' error for a field given twice: "duplicate field `name`".
tl::Error duplicate_field(std::string_view name);

// Compact JSON, mandatory escapes only (control chars as \u00xx lower-case), raw UTF-8,
// doubles in shortest round-trip form with ".0" added when no point/exponent, insertion order.
void write_json(std::string& out, const boost::json::value& v);
std::string to_json_text(const boost::json::value& v);

// Debug form of a generic value: Null, Bool(true), Number(1), Number(1.5), String("a"),
// Array [..], Object {"k": ..}.
void debug_fmt(std::string& out, const boost::json::value& v);

// How a JSON value is named in an "invalid type: ..." error ("integer `5`", "string \"x\"",
// "sequence", "map", ...).
std::string describe_json_value(const boost::json::value& v);

// A generic value as a log field or record member: the debug helpers look their writers up by
// argument type, which for a Boost value would search Boost's namespace only, so such a value is
// wrapped: tl::log::field("params", json_debug(v)).
struct JsonDebug {
    const boost::json::value& value;
};
inline JsonDebug json_debug(const boost::json::value& v) { return JsonDebug{v}; }
void debug_fmt(std::string& out, const JsonDebug& j);

// Debug form of a header object with the values of secret-looking members (name containing
// "token", "auth", "cookie", "secret", "password" or "key", any letter case) written as
// "<redacted>".
void debug_fmt_header(std::string& out, const boost::json::value& header);

// Appends `s` as a JSON string literal (mandatory escapes only).
void write_json_string(std::string& out, std::string_view s);

// One parsed JSON text of a message envelope together with what the generic tree no longer
// shows, because a repeated member is merged into one: whether the top-level object had a member
// given twice (or more members than any message has), and the same for the object in the place
// of a JSON-RPC error (member "error" of a top-level object, element 1 of a top-level array).
struct EnvelopeText {
    boost::json::value value;
    bool bad_top_object = false;
    bool bad_error_object = false;
};
Result<EnvelopeText> parse_envelope(std::string_view text);

// Where one member of an object stands in a text (offsets into it), for a member name written
// without escapes.
struct MemberAt {
    std::size_t key_begin = 0;  // the first byte of the name, after its quote
    std::size_t key_size = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

// parse_envelope for a message whose "params" or "result" is carried as text: the whole text is
// checked as parse_envelope checks it, but that member's value is left out of the tree (a null
// stands in its place) and given as its span of the text instead, with the members of that value
// when it is an object of not too many members all named without escapes (offsets from `begin`).
// Without such a member, or where its span cannot be told exactly (a top-level array, escapes
// in top-level names), the answer is parse_envelope's and `raw` is empty.
struct RawMember {
    std::size_t begin = 0;
    std::size_t end = 0;
    TextOrigin origin;
    std::optional<std::vector<MemberAt>> members;
    // The text is the value's compact form (see check::value) and can be written on as it stands.
    bool compact = false;
};
struct RawEnvelope {
    EnvelopeText envelope;
    std::optional<RawMember> raw;
};
// `quick` false takes the whole parse even where scan_envelope would do: the tests hold the two
// against each other.
Result<RawEnvelope> parse_envelope_raw(std::string_view text, bool quick = true);

// The top-level members of a message text of the shape nearly every message has: an object of at
// most four members, named without escapes and each once, one of them "params" or "result".
// That value has been checked strictly and is given as parse_envelope_raw gives it; the other
// values are only delimited (spans into the text), not checked, and their names are views into
// the text. Empty for any other text, valid or not.
struct EnvelopeScan {
    struct Member {
        std::string_view name;
        std::size_t value_begin = 0;
        std::size_t value_end = 0;
    };
    std::array<Member, 4> members;
    std::size_t count = 0;
    RawMember carried;
};
std::optional<EnvelopeScan> scan_envelope(std::string_view text);

// The text the writer gives a finite double: the shortest that reads back, with ".0" where it
// would otherwise read as an integer. Written into `buf`.
using DoubleText = std::array<char, 40>;
std::string_view double_text(double d, DoubleText& buf);

}  // namespace tl::lsp
