#pragma once
// Routing tags inside request ids.
//
// A request passed on to a server gets a text id "<tag>:<inner>" so that the answer, which
// carries the same id back, finds where the request came from: "port:<client port>" for a client
// request, "drop" and "forward" for server requests sent to clients. The inner part is "n:<number>"
// or "s:<text>", the id the sender chose.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/message.hpp"

namespace tl::lsp {

struct IdTag {
    struct Port {
        std::uint16_t port = 0;
        friend bool operator==(const Port&, const Port&) = default;
    };
    struct Drop {
        friend bool operator==(const Drop&, const Drop&) = default;
    };
    struct Forward {
        friend bool operator==(const Forward&, const Forward&) = default;
    };
    // Only made by parse_tagged_id, for an id that carries no valid tag.
    struct Untagged {
        friend bool operator==(const Untagged&, const Untagged&) = default;
    };

    std::variant<Port, Drop, Forward, Untagged> value;

    IdTag() : value(Untagged{}) {}
    IdTag(Port p) : value(p) {}        // NOLINT(implicit)
    IdTag(Drop d) : value(d) {}        // NOLINT(implicit)
    IdTag(Forward f) : value(f) {}     // NOLINT(implicit)
    IdTag(Untagged u) : value(u) {}    // NOLINT(implicit)

    [[nodiscard]] bool is_port() const { return std::holds_alternative<Port>(value); }
    [[nodiscard]] bool is_drop() const { return std::holds_alternative<Drop>(value); }
    [[nodiscard]] bool is_forward() const { return std::holds_alternative<Forward>(value); }
    [[nodiscard]] bool is_untagged() const { return std::holds_alternative<Untagged>(value); }
    [[nodiscard]] std::uint16_t port() const { return std::get<Port>(value).port; }

    friend bool operator==(const IdTag&, const IdTag&) = default;
};

struct TaggedId {
    IdTag tag;
    RequestId inner;

    friend bool operator==(const TaggedId&, const TaggedId&) = default;
};

// The text id for `inner` under `tag` (Port, Drop or Forward), e.g. "port:51234:n:7".
std::string format_tagged_id(const RequestId& inner, const IdTag& tag);

// Reads the tag back. Never fails: an id without a valid tag comes back Untagged and unchanged,
// after the WARN line "invalid tagged ID".
TaggedId parse_tagged_id(const RequestId& id, const tl::log::Span* span = nullptr);

// The same reading with the error kept (what parse_tagged_id logs).
Result<TaggedId> try_parse_tagged_id(const RequestId& id);

// Reads the inner part "n:<number>" or "s:<text>".
Result<RequestId> parse_inner_id(std::string_view text);

void debug_fmt(std::string& out, const IdTag& tag);
void debug_fmt(std::string& out, const TaggedId& id);

}  // namespace tl::lsp
