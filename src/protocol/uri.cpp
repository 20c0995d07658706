#include "protocol/uri.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <stdexcept>

#include <locale.h>

#include "core/debug.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace tl::lsp {
namespace {

// ---- the expressions ------------------------------------------------------------------

// One compiled expression. UTF and Unicode-property mode make \w and \d the Unicode classes; "$"
// matches only at the very end and "." stops at a line feed.
class Regex {
public:
    explicit Regex(const char* pattern) {
        pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
        int err = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, ctx);
        pcre2_compile_context_free(ctx);
        if (!code_) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, sizeof buf);
            throw std::logic_error(std::string("bad URI expression: ") + reinterpret_cast<char*>(buf));
        }
        // Where the platform has no JIT the interpreter serves; the expressions stay the same.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Runs the expression on `subject` from `offset`. Returns the number of captured pairs, or a
    // negative PCRE2 code (no match, or a subject that is not UTF-8 when `checked` is false).
    int match(std::string_view subject, std::size_t offset, pcre2_match_data* md, bool checked) const {
        return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                           checked ? PCRE2_NO_UTF_CHECK : 0, md, nullptr);
    }

private:
    pcre2_code* code_ = nullptr;
};

struct Patterns {
    // A word character followed by word characters, digits, "+", "." and "-". The word class is
    // the Unicode one (alphabetic characters, marks, decimal digits, connector punctuation and the
    // joiners), written out: the library's own \w is letters, numbers and "_" only, which takes "²"
    // and refuses a letter with a combining accent.
    Regex scheme{"^[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"
                 "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}+.-]*$"};
};

// Compiled once, by the first caller; never freed (other threads may still use them at exit).
const Patterns& patterns() {
    static const Patterns* const p = new Patterns();
    return *p;
}

// Each thread keeps one match block big enough for the splitting expression's ten pairs.
pcre2_match_data* match_data() {
    struct Holder {
        pcre2_match_data* md = pcre2_match_data_create(10, nullptr);
        ~Holder() { pcre2_match_data_free(md); }
    };
    thread_local Holder holder;
    return holder.md;
}

// Whether the expression matches somewhere in a text already known to be UTF-8.
bool matches(const Regex& re, std::string_view text) {
    return re.match(text, 0, match_data(), true) >= 0;
}

// ---- percent decoding ----------------------------------------------------------------------

// Decodes one run of "%xx" escapes (each x a letter or digit; those that are not hex stay as
// they are).
void append_decoded_run(std::string& out, std::string_view run) {
    // Bytes that are not UTF-8 become U+FFFD, one per maximal invalid sequence.
    out += lossy_utf8(percent_decode(run));
}

// ---- writing -------------------------------------------------------------------------------

enum class EncodeKind { Plain, Path, Authority };

// The characters that have a code; no other character is ever replaced. A "%" is written as
// "%25": the parts were decoded when the URI was read, so a "%" in them is a percent sign of the
// name itself. Written as it is, it would start an escape for whoever decodes the URI next: a
// file "100%AB" would become another file, and an escaped "%2e%2e" would turn into a live ".."
// that climbs out of the directory the URI was mapped into.
struct EncodeTable {
    const char* code[256] = {};
    EncodeTable() {
        code[static_cast<unsigned char>('%')] = "%25";
        code[static_cast<unsigned char>(':')] = "%3A";
        code[static_cast<unsigned char>('/')] = "%2F";
        code[static_cast<unsigned char>('?')] = "%3F";
        code[static_cast<unsigned char>('#')] = "%23";
        code[static_cast<unsigned char>('[')] = "%5B";
        code[static_cast<unsigned char>(']')] = "%5D";
        code[static_cast<unsigned char>('@')] = "%40";
        code[static_cast<unsigned char>('!')] = "%21";
        code[static_cast<unsigned char>('$')] = "%24";
        code[static_cast<unsigned char>('&')] = "%26";
        code[static_cast<unsigned char>('\'')] = "%27";
        code[static_cast<unsigned char>('(')] = "%28";
        code[static_cast<unsigned char>(')')] = "%29";
        code[static_cast<unsigned char>('*')] = "%2A";
        code[static_cast<unsigned char>('+')] = "%2B";
        code[static_cast<unsigned char>(',')] = "%2C";
        code[static_cast<unsigned char>(';')] = "%3B";
        code[static_cast<unsigned char>('=')] = "%3D";
        code[static_cast<unsigned char>(' ')] = "%20";
    }
};

constexpr std::size_t npos = std::string_view::npos;

// Appends `text` with the table's characters encoded, except those that `kind` keeps. The byte at
// `lower_at` (a drive letter) is written in lower case.
void encode(std::string& out, std::string_view text, EncodeKind kind, std::size_t lower_at = npos) {
    static const EncodeTable table;
    std::size_t start = 0;  // first byte not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        const char* code = table.code[static_cast<unsigned char>(c)];
        if (i == lower_at) {
            out.append(text.substr(start, i - start));
            out += ascii_lower(c);
            start = i + 1;
            continue;
        }
        if (!code) continue;
        if ((kind == EncodeKind::Path && c == '/') ||
            (kind == EncodeKind::Authority && (c == '[' || c == ']' || c == ':'))) {
            continue;
        }
        out.append(text.substr(start, i - start));
        out += code;
        start = i + 1;
    }
    out.append(text.substr(start));
}

// Full Unicode lower-casing of a host. ASCII is handled directly; other characters go through
// the C library's UTF-8 case tables, plus the two mappings those cannot express (dotted capital I
// and the word-final sigma).
locale_t utf8_locale() {
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
        }
        return static_cast<locale_t>(nullptr);
    }();
    return loc;
}

// The characters that lower-casing passes over when it decides whether a sigma ends a word
// (Unicode's Case_Ignorable): the word-inner punctuation, modifier letters and symbols, format
// characters and combining marks of the blocks a host name may plausibly hold.
bool is_case_ignorable(char32_t cp) {
    switch (cp) {
        case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF: case 0xB4:
        case 0xB7: case 0xB8: case 0x374: case 0x375: case 0x37A: case 0x384: case 0x385: case 0x387:
        case 0x55F: case 0x5F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
        case 0xFE55: case 0xFEFF: case 0xFF07: case 0xFF0E: case 0xFF1A: case 0xFF3E: case 0xFF40: case 0xFFE3:
            return true;
        default:
            break;
    }
    return (cp >= 0x2B0 && cp <= 0x36F) ||    // modifier letters and symbols, combining diacritics
           (cp >= 0x483 && cp <= 0x489) ||    // Cyrillic combining marks
           (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool ascii = true;
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        for (char c : s) out += ascii_lower(c);
        return out;
    }
    locale_t loc = utf8_locale();
    std::u32string cps;
    for (std::size_t i = 0; i < s.size();) cps += next_code_point(s, i);
    auto cased = [&](char32_t cp) {
        return loc && (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
    };
    // Whether a capital sigma at `k` ends a word: a cased letter before it and none after it, with
    // case-ignorable characters (".", "'", combining marks, ...) passed over both ways.
    auto ends_word = [&](std::size_t k) {
        std::size_t before = k;
        while (before > 0 && is_case_ignorable(cps[before - 1])) --before;
        if (before == 0 || !cased(cps[before - 1])) return false;
        std::size_t after = k + 1;
        while (after < cps.size() && is_case_ignorable(cps[after])) ++after;
        return !(after < cps.size() && cased(cps[after]));
    };
    for (std::size_t k = 0; k < cps.size(); ++k) {
        char32_t cp = cps[k];
        if (cp < 0x80) {
            out += ascii_lower(static_cast<char>(cp));
        } else if (cp == 0x130) {
            out += "i\xCC\x87";  // i followed by a combining dot above
        } else if (cp == 0x3A3) {
            append_utf8(out, ends_word(k) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
        }
    }
    return out;
}

void append_authority(std::string& out, std::string_view authority) {
    std::string_view rest = authority;
    if (auto at = authority.find('@'); at != npos) {
        std::string_view userinfo = authority.substr(0, at);
        rest = authority.substr(at + 1);
        if (auto colon = userinfo.find(':'); colon != npos) {
            encode(out, userinfo.substr(0, colon), EncodeKind::Plain);
            out += ':';
            encode(out, userinfo.substr(colon + 1), EncodeKind::Authority);
        } else {
            encode(out, userinfo, EncodeKind::Plain);
        }
        out += '@';
    }
    std::string lower = to_lower(rest);
    if (auto colon = lower.find(':'); colon != npos) {
        encode(out, std::string_view(lower).substr(0, colon), EncodeKind::Authority);
        // The port is written as given, except the characters that would end the authority or
        // start a user part: a decoded "%2F" there must not turn into the start of the path.
        out += ':';
        for (char c : std::string_view(lower).substr(colon + 1)) {
            switch (c) {
                case '/': out += "%2F"; break;
                case '?': out += "%3F"; break;
                case '#': out += "%23"; break;
                case '@': out += "%40"; break;
                default: out += c;
            }
        }
    } else {
        encode(out, lower, EncodeKind::Authority);
    }
}

bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A word character, then word characters, digits and "+.-" (Unicode classes). ASCII schemes,
// which are all there are in practice, are told without the expression.
bool valid_scheme(std::string_view scheme) {
    bool ascii = true;
    for (char c : scheme) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return matches(patterns().scheme, scheme);
    if (scheme.empty() || !is_ascii_word(scheme[0])) return false;
    for (char c : scheme.substr(1)) {
        if (!is_ascii_word(c) && c != '+' && c != '.' && c != '-') return false;
    }
    return true;
}

}  // namespace

void debug_fmt(std::string& out, const Uri& uri) {
    DebugStruct(out, "Uri")
        .field("scheme", uri.scheme)
        .field("authority", uri.authority)
        .field("path", uri.path)
        .field("query", uri.query)
        .field("fragment", uri.fragment)
        .finish();
}

std::string percent_decode_uri(std::string_view text) {
    // Most texts hold no escape at all: copy them as they are. A text that is not UTF-8 (never the
    // case for JSON strings) is left as it is too.
    if (text.find('%') == npos || !is_valid_utf8(text)) return std::string(text);
    // Each maximal run of "%" followed by two ASCII letters or digits is decoded as one. The runs
    // are found by a plain scan: an expression engine's matching of a long run (a long query, a
    // name in a non-Latin script) can run out of its stack, which would leave the rest undecoded.
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto escape_at = [&](std::size_t i) {
        return i + 2 < text.size() && text[i] == '%' && alnum(text[i + 1]) && alnum(text[i + 2]);
    };
    std::string out;
    std::size_t copied = 0;  // first byte not yet written
    for (std::size_t i = text.find('%'); i != npos; i = text.find('%', i + 1)) {
        if (!escape_at(i)) continue;
        std::size_t end = i;
        while (escape_at(end)) end += 3;
        out.append(text.substr(copied, i - copied));
        append_decoded_run(out, text.substr(i, end - i));
        copied = end;
        i = end - 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::optional<UriParts> split_uri(std::string_view text) {
    // Every part is optional and nothing follows the fragment, so the expression never backtracks
    // into another cut: each part is found by the first byte that ends it.
    if (!is_valid_utf8(text)) return std::nullopt;
    UriParts parts;
    std::size_t pos = 0;
    if (std::size_t stop = text.find_first_of(":/?#"); stop != npos && stop > 0 && text[stop] == ':') {
        parts.scheme = text.substr(0, stop);
        pos = stop + 1;
    }
    auto upto = [&text](std::string_view enders, std::size_t from) {
        std::size_t e = text.find_first_of(enders, from);
        return e == npos ? text.size() : e;
    };
    if (text.substr(pos, 2) == "//") {
        std::size_t e = upto("/?#", pos + 2);
        parts.authority = text.substr(pos + 2, e - pos - 2);
        pos = e;
    }
    std::size_t e = upto("?#", pos);
    parts.path = text.substr(pos, e - pos);
    pos = e;
    if (pos < text.size() && text[pos] == '?') {
        e = upto("#", pos + 1);
        parts.query = text.substr(pos + 1, e - pos - 1);
        pos = e;
    }
    if (pos < text.size() && text[pos] == '#') {
        e = upto("\n", pos + 1);
        parts.fragment = text.substr(pos + 1, e - pos - 1);
    }
    return parts;
}

Result<Uri> parse_uri(std::string_view text) {
    auto parts = split_uri(text);
    if (!parts) return fail("Invalid URI");
    Uri uri;
    if (parts->scheme) uri.scheme = *parts->scheme;
    if (parts->authority) uri.authority = percent_decode_uri(*parts->authority);
    uri.path = percent_decode_uri(parts->path);
    if (parts->query) uri.query = percent_decode_uri(*parts->query);
    if (parts->fragment) uri.fragment = percent_decode_uri(*parts->fragment);

    if (!uri.scheme.empty() && !valid_scheme(uri.scheme)) {
        return fail("[UriError]: Scheme contains illegal characters.");
    }
    if (!uri.path.empty()) {
        if (!uri.authority.empty()) {
            if (!uri.path.starts_with('/')) {
                return fail(
                    "[UriError]: If a URI contains an authority component, then the path component must "
                    "either be empty or begin with a slash (\"/\") character");
            }
        } else if (uri.path.starts_with("//")) {
            return fail(
                "[UriError]: If a URI does not contain an authority component, then the path cannot begin "
                "with two slash characters (\"//\")");
        }
    }
    return uri;
}

Uri uri_from_components(Uri base, const boost::json::value& components) {
    const auto* obj = components.if_object();
    if (!obj) return base;
    auto text = [&](std::string_view key, std::string& part) {
        if (const auto* v = obj->if_contains(key)) {
            const auto* s = v->if_string();
            part = s ? std::string(*s) : std::string();
        }
    };
    auto optional_text = [&](std::string_view key, std::optional<std::string>& part) {
        if (const auto* v = obj->if_contains(key)) {
            const auto* s = v->if_string();
            part = s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
        }
    };
    text("scheme", base.scheme);
    text("authority", base.authority);
    text("path", base.path);
    optional_text("query", base.query);
    optional_text("fragment", base.fragment);
    return base;
}

void append_uri(std::string& out, const Uri& uri) {
    if (!uri.scheme.empty()) {
        out += uri.scheme;
        out += ':';
    }
    if (!uri.authority.empty()) {
        out += "//";
        append_authority(out, uri.authority);
    } else if (uri.scheme == "file") {
        out += "//";
    }
    if (!uri.path.empty()) {
        const std::string& p = uri.path;
        std::size_t lower_at = npos;
        if (p.size() >= 3 && p[0] == '/' && p[2] == ':' && is_upper_ascii(p[1])) {
            lower_at = 1;
        } else if (p.size() >= 2 && p[1] == ':' && is_upper_ascii(p[0])) {
            lower_at = 0;
        }
        encode(out, p, EncodeKind::Path, lower_at);
    }
    if (uri.query) {
        out += '?';
        encode(out, *uri.query, EncodeKind::Plain);
    }
    if (uri.fragment) {
        out += '#';
        encode(out, *uri.fragment, EncodeKind::Plain);
    }
}

std::string uri_to_string(const Uri& uri) {
    std::string out;
    out.reserve(uri.scheme.size() + uri.authority.size() + uri.path.size() + 16);
    append_uri(out, uri);
    return out;
}

}  // namespace tl::lsp
