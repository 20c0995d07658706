// The reader of the manager's dynamic configuration on any text: the one pass over the text and
// the whole-tree reading accept and refuse the same texts (but for the values the pass skips, see
// below) and read the same flag; every refusal has a message, and a position inside the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "manager/dynamic_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pass = tl::manager::read_dynamic_config(text);
    auto tree = tl::manager::detail::read_dynamic_config_by_tree(text);
    std::string shown(text);
    // The one pass skips the members no record reads by their form alone; the tree reading parses
    // the whole text, and refuses what is well-formed but not good JSON text (half a surrogate
    // pair, a number out of range). Only such a text may be taken by the pass and not the tree.
    const bool skipped_leniently = pass && !tree && !tl::lsp::parse_json(text);
    TL_FUZZ_CHECK(pass.has_value() == tree.has_value() || skipped_leniently,
                  shown + "\n" + (pass ? tree.error().message : pass.error().message));
    if (skipped_leniently) return 0;
    if (pass) {
        TL_FUZZ_CHECK(pass->zelko_app.feature_gates.enable_remote_dcdn_domain ==
                          tree->zelko_app.feature_gates.enable_remote_dcdn_domain,
                      shown);
        return 0;
    }
    TL_FUZZ_CHECK(!pass.error().message.empty(), shown);
    if (pass.error().line) {
        TL_FUZZ_CHECK(pass.error().column.has_value(), shown);
        TL_FUZZ_CHECK(*pass.error().line >= 1 && *pass.error().column <= text.size(), shown);
    }
    return 0;
}
