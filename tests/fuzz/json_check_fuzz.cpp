// The strict check of a JSON value: whatever it is sure of, the parser takes, ending at the same
// byte, the members it notes stand where the tree has them, and a text it calls compact is the
// very text the writer gives the tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/check.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::vector<tl::lsp::MemberAt>> members;
    bool compact = false;
    std::size_t end = tl::lsp::check::value(text, 0, &members, &compact);
    if (end == tl::lsp::check::npos) {
        TL_FUZZ_CHECK(!members.has_value(), std::string(text));
        return 0;
    }
    TL_FUZZ_CHECK(end <= text.size(), std::string(text));
    auto tree = tl::lsp::parse_json(text.substr(0, end));
    TL_FUZZ_CHECK(tree.has_value(), std::string(text));
    if (compact) TL_FUZZ_CHECK(tl::lsp::to_json_text(*tree) == text.substr(0, end), std::string(text));
    // Nothing of the value is left behind: the parser refuses the text cut one byte short.
    TL_FUZZ_CHECK(end == 0 || !tl::lsp::parse_json(text.substr(0, end - 1)).has_value() ||
                      (text[0] >= '0' && text[0] <= '9') || text[0] == '-',
                  std::string(text));
    if (!members) return 0;
    const auto* object = tree->if_object();
    TL_FUZZ_CHECK(object != nullptr, std::string(text));
    TL_FUZZ_CHECK(object->size() <= members->size(), std::string(text));
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& at = (*members)[i];
        std::string_view key = text.substr(at.key_begin, at.key_size);
        TL_FUZZ_CHECK(text[at.key_begin - 1] == '"' && text[at.key_begin + at.key_size] == '"', std::string(text));
        auto value = tl::lsp::parse_json(text.substr(at.value_begin, at.value_end - at.value_begin));
        TL_FUZZ_CHECK(value.has_value(), std::string(text));
        TL_FUZZ_CHECK(object->contains(key), std::string(text));
        bool last = true;
        for (std::size_t j = i + 1; j < members->size(); ++j) {
            last = last && text.substr((*members)[j].key_begin, (*members)[j].key_size) != key;
        }
        if (last) TL_FUZZ_CHECK(*value == object->at(key), std::string(text));
    }
    return 0;
}
