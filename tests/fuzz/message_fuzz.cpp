// parse_message and serialize_message: what serialises parses back, and serialises to the same
// text again; the debug form of any message can be written. A params or result value carried as
// its text reads as the whole text's tree has it, and written as text or from the tree, it reads
// back the same.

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
    if (!m) {
        TL_FUZZ_CHECK(!m.error().report().empty(), "empty error");
        return 0;
    }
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
    std::string from_tree;
    tl::lsp::serialize_message(from_tree, tl::fuzz::as_tree(*m));
    auto tree_again = tl::lsp::parse_message(from_tree);
    TL_FUZZ_CHECK(tree_again.has_value(), from_tree);
    TL_FUZZ_CHECK(tl::fuzz::same_carried(*again, *tree_again), first + "\n" + from_tree);
    return 0;
}
