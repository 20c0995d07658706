#pragma once
// The expression that defines how a URI is cut into scheme, authority, path, query and fragment,
// run by PCRE2: the proxy cuts without it, and the unit tests and the fuzz harness hold its cut
// against this one.

#include <optional>
#include <string_view>

#include <pcre2.h>

#include "protocol/uri.hpp"

namespace tl::test {

// The parts the expression gives `text`; nullopt where it does not match. Not for use from several
// threads at once (one match block is kept).
inline std::optional<tl::lsp::UriParts> split_by_expression(std::string_view text) {
    static pcre2_code* const re = [] {
        int err = 0;
        PCRE2_SIZE offset = 0;
        pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
        pcre2_code* code = pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>("^(([^:/?#]+?):)?(//([^/?#]*))?([^?#]*)(\\?([^#]*))?(#(.*))?"),
            PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, ctx);
        pcre2_compile_context_free(ctx);
        return code;
    }();
    static pcre2_match_data* const md = pcre2_match_data_create(10, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    auto group = [&](int g) -> std::optional<std::string_view> {
        if (g >= rc || ov[2 * g] == PCRE2_UNSET) return std::nullopt;
        return text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    };
    // The path group takes part in every match, if only with nothing.
    return tl::lsp::UriParts{group(2), group(4), group(5).value_or(std::string_view()), group(7), group(9)};
}

}  // namespace tl::test
