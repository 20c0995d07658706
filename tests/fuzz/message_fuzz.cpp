// parse_message and serialize_message: what serialises parses back, and serialises to the same
// text again; the debug form of any message can be written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    return 0;
}
