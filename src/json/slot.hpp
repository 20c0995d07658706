#pragma once
// A JSON value that a message carries but seldom looks into (request params, a response's
// result): kept as the text it arrived as until somebody reads it, and written back as that text
// unless somebody changed it. Most messages pass through the proxy untouched, and building and
// writing a tree for a 100 KiB body is most of what relaying it would cost.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "json/json.hpp"

namespace tl::lsp {

// About how many bytes a tree holds: the length of its strings and keys plus a few bytes for every
// part. What queues weigh their items by.
std::size_t value_weight(const boost::json::value& v);

class JsonSlot {
public:
    JsonSlot() = default;
    // Anything a JSON value is made from: a tree, nullptr, an object literal.
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, JsonSlot> && std::constructible_from<boost::json::value, T>)
    JsonSlot(T&& v) : tree_(std::in_place, std::forward<T>(v)) {}  // NOLINT(implicit)

    // A slot for the text of one JSON value that parse_json accepts, cut out of a larger text at
    // `origin`; `members`, when known, are the members of that value (an object). `compact` says
    // that the text is already the compact form the writer would give the value (check::value).
    static JsonSlot from_text(std::string text, const TextOrigin& origin,
                              std::optional<std::vector<MemberAt>> members = std::nullopt, bool compact = false);

    // A copy carries the text alone when there is one: copying text is cheaper than a tree, and
    // the copy reads it again when asked.
    JsonSlot(const JsonSlot& other);
    JsonSlot& operator=(const JsonSlot& other);
    JsonSlot(JsonSlot&&) noexcept = default;
    // Moves the tree with its memory: the notes of repeated members live there.
    JsonSlot& operator=(JsonSlot&& other) noexcept;

    // The value as a tree, read from the text the first time. Like the message that holds it, a
    // slot is used by one task at a time.
    [[nodiscard]] const boost::json::value& get() const;
    // Calls `look` with the value as a tree without keeping a tree read for it: for a look at a
    // value that goes on its way as its text (a log line, a report), whose tree would otherwise
    // stay with it, several times the size of its text, in the queues it waits in.
    template <class Look>
    void look(Look&& look) const {
        if (tree_ || !has_text_) {
            look(get());
            return;
        }
        look(read_text());
    }
    // The tree for changing it: from now on the slot is written from the tree.
    boost::json::value& edit();

    // The text the value is written as, while nobody has changed it.
    [[nodiscard]] bool has_text() const { return has_text_; }
    [[nodiscard]] std::string_view text() const { return text_; }
    [[nodiscard]] const TextOrigin& origin() const { return origin_; }
    // Where the members of the text's object stand in it, when the reader could tell.
    [[nodiscard]] const std::optional<std::vector<MemberAt>>& members() const { return members_; }
    // Puts `with` in place of `len` bytes of the text at `at`, a change that keeps the text one
    // valid value without a line break in either part, and `with` in compact form (a compact text
    // stays compact). Positions noted when the text is read later
    // still name the arrived text. False (and nothing changed) when the text was already spliced.
    bool splice(std::size_t at, std::size_t len, std::string_view with);

    // Appends the compact form of the value: its text as it stands when that is the compact form
    // already (nearly always: peers write compact JSON), else written from the tree.
    void write(std::string& out) const;

    // About how many bytes the value holds: the length of its text and value_weight of a tree read
    // from it, or else value_weight of the tree.
    [[nodiscard]] std::size_t weight() const;

private:
    // The text read as a tree.
    [[nodiscard]] boost::json::value read_text() const;

    std::string text_;
    TextOrigin origin_;
    std::optional<std::vector<MemberAt>> members_;
    bool has_text_ = false;
    bool compact_ = false;
    // The value as a tree, once read. Held in an optional so that a tree is always constructed in
    // place: assigning a Boost value copies it into the target's memory, which would lose the
    // notes that a parse keeps with the tree's own memory.
    mutable std::optional<boost::json::value> tree_{std::in_place};
};

}  // namespace tl::lsp
