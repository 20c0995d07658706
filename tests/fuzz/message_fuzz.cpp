// parse_message and serialize_message: what serialises parses back, and serialises to the same
// text again; the debug form of any message can be written. A params or result value carried as
// its text reads as the whole text's tree has it, and written as text or from the tree, it gives
// the same bytes. The direct read of common messages and the read through the tree agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "carried.hpp"
#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "protocol/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = tl::lsp::parse_message(text);
    // Common messages are read straight from their text: the read through the tree answers the
    // same, error texts included.
    auto by_tree = tl::lsp::detail::parse_message_by_tree(text);
    TL_FUZZ_CHECK(m.has_value() == by_tree.has_value(), std::string(text));
    if (!m) {
        TL_FUZZ_CHECK(!m.error().report().empty(), "empty error");
        TL_FUZZ_CHECK(m.error().report() == by_tree.error().report(),
                      m.error().report() + "\n" + by_tree.error().report());
        return 0;
    }
    tl::fuzz::expect_same_read(*m, *by_tree, text);
    std::string first;
    tl::lsp::serialize_message(first, *m);
    auto again = tl::lsp::parse_message(first);
    TL_FUZZ_CHECK(again.has_value(), first + "\n" + (again ? std::string() : again.error().report()));
    TL_FUZZ_CHECK(again->index() == m->index(), first);
    std::string second;
    tl::lsp::serialize_message(second, *again);
    TL_FUZZ_CHECK(first == second, first + "\n" + second);
    std::string debug;
    tl::lsp::debug_fmt(debug, *m);

    // The carried value against the tree of the whole text (the object form names its member).
    auto whole = tl::lsp::parse_json(text);
    TL_FUZZ_CHECK(whole.has_value(), "message parses, whole text does not");
    if (const auto* top = whole->if_object(); top && tl::fuzz::carried_slot(*m)) {
        const boost::json::value* want = top->if_contains("params");
        if (!want) want = top->if_contains("result");
        const boost::json::value null;
        TL_FUZZ_CHECK(tl::fuzz::carried_slot(*m)->get() == (want ? *want : null), first);
    }
    // Where the reader says the members of a carried object stand, their values are.
    if (const tl::lsp::JsonSlot* slot = tl::fuzz::carried_slot(*m); slot && slot->members()) {
        const auto& members = *slot->members();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto& at = members[i];
            std::string_view key = slot->text().substr(at.key_begin, at.key_size);
            auto value = tl::lsp::parse_json(slot->text().substr(at.value_begin, at.value_end - at.value_begin));
            TL_FUZZ_CHECK(value.has_value(), std::string(slot->text()));
            bool last = true;
            for (std::size_t j = i + 1; j < members.size(); ++j) {
                last = last && slot->text().substr(members[j].key_begin, members[j].key_size) != key;
            }
            const auto* tree = slot->get().if_object();
            TL_FUZZ_CHECK(tree && tree->contains(key), std::string(slot->text()));
            if (last) TL_FUZZ_CHECK(*value == tree->at(key), std::string(slot->text()));
        }
        TL_FUZZ_CHECK(slot->get().as_object().size() <= members.size(), std::string(slot->text()));
    }
    std::string from_tree;
    tl::lsp::serialize_message(from_tree, tl::fuzz::as_tree(*m));
    auto tree_again = tl::lsp::parse_message(from_tree);
    TL_FUZZ_CHECK(tree_again.has_value(), from_tree);
    // The carried text goes on only where it is the very text the tree gives.
    TL_FUZZ_CHECK(first == from_tree, first + "\n" + from_tree);
    TL_FUZZ_CHECK(tl::fuzz::same_carried(*again, *tree_again), first + "\n" + from_tree);
    return 0;
}
