#include "proxy/workspace_root.hpp"

#include <vector>

#include <boost/url/parse.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace tl::proxy {

namespace {

// The dot segments are removed here rather than by the URL library's own normalisation, which
// keeps ".." segments that would climb above the root ("/../x" stays so) and treats an escaped
// "/" inside a segment differently.
bool is_dot_segment(std::string_view seg, bool two) {
    // A dot may also be spelled "%2e" or "%2E".
    int dots = 0;
    std::size_t i = 0;
    while (i < seg.size()) {
        if (seg[i] == '.') {
            ++i;
        } else if (i + 2 < seg.size() + 0 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
            i += 3;
        } else {
            return false;
        }
        ++dots;
    }
    return dots == (two ? 2 : 1);
}

// Removes "." and ".." segments of a path (RFC 3986, 5.2.4) and writes it back.
std::string normalize_path(std::string_view path) {
    bool absolute = path.starts_with('/');
    if (absolute) path.remove_prefix(1);
    std::vector<std::string_view> out;
    bool trailing = false;
    while (true) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        bool last = slash == std::string_view::npos;
        trailing = false;
        if (is_dot_segment(seg, false)) {
            trailing = last;
        } else if (is_dot_segment(seg, true)) {
            if (!out.empty()) out.pop_back();
            trailing = last;
        } else {
            out.push_back(seg);
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    if (trailing) out.push_back({});
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) text += '/';
        text += out[i];
    }
    return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that may stand as they are in a URI (RFC 3986: unreserved, reserved, and "[" "]" for
// a host). The proxy's own URI writer leaves letters beyond ASCII, "{", "|", "^" and the like as
// they are, and IDEs send them too: they are percent-encoded (as UTF-8 bytes) before the URI is
// parsed, and come back as they were when its path is decoded. So does a "%" that starts no escape.
bool allowed_in_uri(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_disallowed(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool escape = c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
        if (escape || allowed_in_uri(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

Result<std::string> parse_workspace_root(std::string_view text, bool desktop, const log::Span* span) {
    if (desktop) {
        TL_INFO(span, targets::client, "desktop not need parse uri");
        return std::string(text);
    }
    const std::string encoded = encode_disallowed(text);
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed) return fail(Error(parsed.error().message()).context("failed to parse URI"));
    const auto& url = *parsed;
    std::string path(url.encoded_path());
    // The URL library ends an authority at the last digit of its port and takes what follows for a
    // path ("file://h:80a/x" has the path "a/x"), which a URI with an authority cannot have.
    if (url.has_authority() && !path.empty() && path.front() != '/') {
        return fail(Error("invalid port number").context("failed to parse URI"));
    }
    TL_INFO(span, targets::client,
            "root_uri: " + std::string(text) + ", scheme: " + std::string(url.scheme()) + ", path: " + debug(path));
    if (ascii_lower(url.scheme()) != "file") return fail("only `file://` URIs are supported");
    std::string decoded = percent_decode(normalize_path(path));
    if (auto fault = check_utf8(decoded)) {
        return fail(Error(utf8_error_text(*fault)).context("decoded URI was not valid utf-8"));
    }
    return decoded;
}

Result<std::string> workspace_root_of(const lsp::InitializeParams& params, bool desktop, const log::Span* span) {
    if (params.workspace_folders.size() > 1) {
        auto r = parse_workspace_root(params.workspace_folders[0].uri, desktop, span);
        if (!r) return fail(std::move(r.error()).context("parse initParams.workspaceFolders[0].uri"));
        return r;
    }
    if (params.root_uri) {
        auto r = parse_workspace_root(*params.root_uri, desktop, span);
        if (!r) return fail(std::move(r.error()).context("parse initParams.rootUri"));
        return r;
    }
    if (params.root_path) return *params.root_path;
    return std::string();
}

}  // namespace tl::proxy
