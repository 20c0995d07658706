#pragma once
// What the message harnesses share: a message's params or result, and the same message with that
// value read into a tree, as written before values were carried as their arrived text.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/json/value.hpp>

#include "fuzz_check.hpp"
#include "protocol/message.hpp"

namespace tl::fuzz {

// The carried value of `m` (null for an error response, which carries none).
inline const lsp::JsonSlot* carried_slot(const lsp::Message& m) {
    return std::visit(
        [](const auto& x) -> const lsp::JsonSlot* {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, lsp::Request> || std::is_same_v<T, lsp::Notification>) {
                return &x.params;
            } else if constexpr (std::is_same_v<T, lsp::ResponseSuccess>) {
                return &x.result;
            } else {
                return nullptr;
            }
        },
        m);
}

inline lsp::Message as_tree(lsp::Message m) {
    if (const lsp::JsonSlot* slot = carried_slot(m)) (void)const_cast<lsp::JsonSlot*>(slot)->edit();
    return m;
}

// Whether two messages carry equal values (as trees).
inline bool same_carried(const lsp::Message& a, const lsp::Message& b) {
    const lsp::JsonSlot* x = carried_slot(a);
    const lsp::JsonSlot* y = carried_slot(b);
    if (!x || !y) return x == y;
    return x->get() == y->get();
}

// Two reads of one text gave the same message: the same variant, written the same, carrying the
// same text from the same place with the same members noted.
inline void expect_same_read(const lsp::Message& a, const lsp::Message& b, std::string_view text) {
    std::string x, y;
    lsp::serialize_message(x, a);
    lsp::serialize_message(y, b);
    TL_FUZZ_CHECK(a.index() == b.index() && x == y, std::string(text) + "\n" + x + "\n" + y);
    const lsp::JsonSlot* p = carried_slot(a);
    const lsp::JsonSlot* q = carried_slot(b);
    TL_FUZZ_CHECK((p == nullptr) == (q == nullptr), std::string(text));
    if (!p) return;
    TL_FUZZ_CHECK(p->has_text() == q->has_text() && p->text() == q->text(), std::string(text));
    TL_FUZZ_CHECK(p->origin().line == q->origin().line && p->origin().column == q->origin().column,
                  std::string(text));
    TL_FUZZ_CHECK(p->members().has_value() == q->members().has_value(), std::string(text));
    if (p->members()) {
        const auto& m = *p->members();
        const auto& n = *q->members();
        TL_FUZZ_CHECK(m.size() == n.size(), std::string(text));
        for (std::size_t i = 0; i < m.size(); ++i) {
            TL_FUZZ_CHECK(m[i].key_begin == n[i].key_begin && m[i].key_size == n[i].key_size &&
                              m[i].value_begin == n[i].value_begin && m[i].value_end == n[i].value_end,
                          std::string(text));
        }
    }
}

}  // namespace tl::fuzz
