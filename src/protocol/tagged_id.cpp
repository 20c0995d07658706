#include "protocol/tagged_id.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tl::lsp {

namespace {

void append_number(std::string& out, std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

}  // namespace

// Runs for every request a client sends, so it builds the text directly.
std::string format_tagged_id(const RequestId& inner, const IdTag& tag) {
    std::string out;
    out.reserve(32);
    std::visit(
        [&out](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, IdTag::Port>) {
                out += "port:";
                append_number(out, t.port);
            } else if constexpr (std::is_same_v<T, IdTag::Drop>) {
                out = "drop";
            } else if constexpr (std::is_same_v<T, IdTag::Forward>) {
                out = "forward";
            } else {
                // Never asked for: an untagged id has no text of its own.
                out = "untagged";
            }
        },
        tag.value);
    if (inner.is_number()) {
        out += ":n:";
        append_number(out, inner.number());
    } else {
        out += ":s:";
        out += inner.string();
    }
    return out;
}

Result<RequestId> parse_inner_id(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail("missing `:`");
    std::string_view kind = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (kind == "n") {
        auto n = parse_decimal<std::int64_t>(rest);
        if (!n) return fail(std::move(n.error()).context("invalid numeric ID"));
        return RequestId(*n);
    }
    if (kind == "s") return RequestId(std::string(rest));
    return fail(fmt::format("invalid tag type `{}`", kind));
}

Result<TaggedId> try_parse_tagged_id(const RequestId& id) {
    if (id.is_number()) return fail(fmt::format("tagged id must be a String found `{}`", debug(id)));
    std::string_view text = id.string();
    auto inner_of = [](std::string_view rest) -> Result<RequestId> {
        return with_context(parse_inner_id(rest), "failed to parse inner ID");
    };
    if (text.starts_with("port:")) {
        std::string_view rest = text.substr(5);
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return fail("missing`:`");
        auto port = parse_decimal<std::uint16_t>(rest.substr(0, colon));
        if (!port) return fail(std::move(port.error()).context("invalid port number"));
        auto inner = inner_of(rest.substr(colon + 1));
        if (!inner) return fail(std::move(inner.error()));
        return TaggedId{IdTag::Port{*port}, std::move(*inner)};
    }
    if (text.starts_with("drop:")) {
        auto inner = inner_of(text.substr(5));
        if (!inner) return fail(std::move(inner.error()));
        return TaggedId{IdTag::Drop{}, std::move(*inner)};
    }
    if (text.starts_with("forward:")) {
        auto inner = inner_of(text.substr(8));
        if (!inner) return fail(std::move(inner.error()));
        return TaggedId{IdTag::Forward{}, std::move(*inner)};
    }
    return fail(fmt::format("unrecognized prefix: {}", text));
}

TaggedId parse_tagged_id(const RequestId& id, const tl::log::Span* span) {
    auto r = try_parse_tagged_id(id);
    if (r) return std::move(*r);
    TL_WARN(span, tl::targets::lsp, "invalid tagged ID", tl::log::display("err", r.error().report()));
    return TaggedId{IdTag::Untagged{}, id};
}

void debug_fmt(std::string& out, const IdTag& tag) {
    std::visit(
        [&out](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, IdTag::Port>) {
                debug_variant(out, "Port", t.port);
            } else if constexpr (std::is_same_v<T, IdTag::Drop>) {
                out += "Drop";
            } else if constexpr (std::is_same_v<T, IdTag::Forward>) {
                out += "Forward";
            } else {
                out += "Untagged";
            }
        },
        tag.value);
}

void debug_fmt(std::string& out, const TaggedId& id) {
    DebugStruct(out, "TaggedId").field("tag", id.tag).field("inner", id.inner).finish();
}

}  // namespace tl::lsp
