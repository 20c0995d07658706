#pragma once
// The IDE's URI model: how the IDE splits, validates, decodes and writes back the URIs of its
// documents and folders. It is not RFC 3986: the rules (a lazy scheme, percent-decoding of
// authority, path, query and fragment, a fixed table of 19 characters to encode, lower-cased drive
// letters) are the IDE's own, and the servers expect URIs in exactly this form.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace tl::lsp {

struct Uri {
    std::string scheme;                   // without its ":"; empty when there is none
    std::string authority;                // without "//", percent-decoded; empty when absent
    std::string path;                     // percent-decoded; may be empty
    std::optional<std::string> query;     // without "?", decoded; absent when there is no "?"
    std::optional<std::string> fragment;  // without "#", decoded; absent when there is no "#"

    bool operator==(const Uri&) const = default;
};

void debug_fmt(std::string& out, const Uri& uri);

// Splits and validates a URI text. Errors:
//   "[UriError]: Scheme contains illegal characters."
//   "[UriError]: If a URI contains an authority component, then the path component must either be
//    empty or begin with a slash ("/") character"
//   "[UriError]: If a URI does not contain an authority component, then the path cannot begin with
//    two slash characters ("//")"
//   "Invalid URI" (text the splitting expression does not match, such as invalid UTF-8)
Result<Uri> parse_uri(std::string_view text);

// The five parts of a URI text before decoding, as the expression
// ^(([^:/?#]+?):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))? (UTF-8, "." stopping at a line feed)
// cuts them: a scheme before the first of ":/?#" when that is a ":" not at the start, an authority
// after "//", the path up to "?" or "#", the query up to "#", the fragment up to a line feed.
// Nullopt when the text is not UTF-8.
struct UriParts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};
std::optional<UriParts> split_uri(std::string_view text);

// Decodes every run of percent escapes; a run's bytes that are not UTF-8 become U+FFFD, and an
// escape whose two characters are not hexadecimal stays as written.
std::string percent_decode_uri(std::string_view text);

// `base` with the parts replaced that `components` (a JSON object with "scheme", "authority",
// "path", "query", "fragment") names; no validation. A non-object changes nothing.
Uri uri_from_components(Uri base, const boost::json::value& components);

// The text form: 19 reserved characters encoded (per part), the host lower-cased, a drive letter
// at the start of the path lower-cased.
std::string uri_to_string(const Uri& uri);
// The same, appended to `out`.
void append_uri(std::string& out, const Uri& uri);

}  // namespace tl::lsp
