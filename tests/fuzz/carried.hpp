#pragma once
// What the message harnesses share: a message's params or result, and the same message with that
// value read into a tree, as written before values were carried as their arrived text.

#include <type_traits>
#include <variant>

#include <boost/json/value.hpp>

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

}  // namespace tl::fuzz
