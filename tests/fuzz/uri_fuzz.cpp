// The URI parser and writer: a URI that parses is written in a form that parses back to the same
// parts, apart from what the writer changes on purpose (the host and a leading drive letter in
// lower case). Parts that hold a "%" after decoding are left out of the comparison: the writer
// does not encode "%", so such a part decodes differently when read again; so are URIs whose
// parts hold line breaks. The cut into parts agrees with the expression that defines it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8

#include <boost/json/value.hpp>

#include "fuzz_check.hpp"
#include "protocol/fs.hpp"
#include "protocol/uri.hpp"
#include "uri_expression.hpp"

namespace {

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The authority as the writer puts it: user part as it is, the rest in lower case.
std::string expected_authority(const std::string& a) {
    auto at = a.find('@');
    if (at == std::string::npos) return ascii_lower(a);
    return a.substr(0, at + 1) + ascii_lower(a.substr(at + 1));
}

// The path with a leading drive letter ("C:" or "/C:") in lower case.
std::string expected_path(std::string p) {
    if (p.size() >= 3 && p[0] == '/' && p[2] == ':' && p[1] >= 'A' && p[1] <= 'Z') p[1] = static_cast<char>(p[1] - 'A' + 'a');
    else if (p.size() >= 2 && p[1] == ':' && p[0] >= 'A' && p[0] <= 'Z') p[0] = static_cast<char>(p[0] - 'A' + 'a');
    return p;
}

bool has_percent(const std::string& s) { return s.find('%') != std::string::npos; }
bool has_percent(const std::optional<std::string>& s) { return s && has_percent(*s); }

std::string show(const tl::lsp::Uri& u) {
    std::string out;
    tl::lsp::debug_fmt(out, u);
    return out;
}

// The parser cuts a URI without running the expression that defines the cut: both agree.
void expect_split_as_the_expression(std::string_view text) {
    auto expected = tl::test::split_by_expression(text);
    auto parts = tl::lsp::split_uri(text);
    TL_FUZZ_CHECK(parts.has_value() == expected.has_value(), std::string(text));
    if (!parts) return;
    TL_FUZZ_CHECK(parts->scheme == expected->scheme && parts->authority == expected->authority &&
                      parts->path == expected->path && parts->query == expected->query &&
                      parts->fragment == expected->fragment,
                  std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    expect_split_as_the_expression(text);
    auto uri = tl::lsp::parse_uri(text);
    if (!uri) return 0;
    // A "file" URI without an authority is written with "//" before its path, so a path without
    // a leading "/" becomes the authority when read again: the writer's rule, not a fault.
    if (uri->scheme == "file" && uri->authority.empty() && !uri->path.empty() && uri->path[0] != '/') return 0;
    std::string written = tl::lsp::uri_to_string(*uri);
    // Line breaks are written as they are, and the parser's expressions stop at them.
    if (written.find_first_of("\r\n") != std::string::npos) {
        (void)tl::lsp::parse_uri(written);
        return 0;
    }
    auto back = tl::lsp::parse_uri(written);
    TL_FUZZ_CHECK(back.has_value(), show(*uri) + " -> " + written);
    std::string context = show(*uri) + " -> " + written + " -> " + show(*back);
    TL_FUZZ_CHECK(back->scheme == uri->scheme, context);
    if (!has_percent(uri->authority) && is_ascii(uri->authority)) {
        TL_FUZZ_CHECK(back->authority == expected_authority(uri->authority), context);
    }
    if (!has_percent(uri->path)) TL_FUZZ_CHECK(back->path == expected_path(uri->path), context);
    if (!has_percent(uri->query)) TL_FUZZ_CHECK(back->query == uri->query, context);
    if (!has_percent(uri->fragment)) TL_FUZZ_CHECK(back->fragment == uri->fragment, context);

    // The mapping to the server's form, in both modes, on the same text.
    boost::json::value input(text);
    for (bool single : {true, false}) {
        tl::lsp::FsConfig fs{"/data", "renderer", single};
        auto local = tl::lsp::to_local_file_uri(fs, input);
        if (!local) continue;
        std::string mapped = tl::lsp::uri_to_string(*local);
        if (!single && !has_percent(local->path)) {
            // Re-rooted paths stay inside the client's folder.
            auto reread = tl::lsp::parse_uri(mapped);
            TL_FUZZ_CHECK(reread.has_value(), mapped);
            TL_FUZZ_CHECK(reread->path.starts_with("/data/renderer/file"), context + " => " + mapped);
        }
    }
    return 0;
}
