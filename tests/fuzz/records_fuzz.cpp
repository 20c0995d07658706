// The record readers on any JSON text: each reads or refuses; what reads is written and read
// again to the same record text. The configuration readers run on the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "protocol/records.hpp"

namespace {

// Reads `v`, writes what was read, reads that again and checks that it writes the same.
template <class Read>
void round_trip(const boost::json::value& v, Read read) {
    auto r = read(v);
    if (!r) {
        TL_FUZZ_CHECK(!r.error().report().empty(), "empty error");
        return;
    }
    if constexpr (requires { tl::lsp::to_json(*r); }) {
        boost::json::value written = tl::lsp::to_json(*r);
        std::string first = tl::lsp::to_json_text(written);
        auto reparsed = tl::lsp::parse_json(first);
        TL_FUZZ_CHECK(reparsed.has_value(), first);
        auto again = read(*reparsed);
        TL_FUZZ_CHECK(again.has_value(), first + "\n" + (again ? std::string() : again.error().report()));
        TL_FUZZ_CHECK(tl::lsp::to_json_text(tl::lsp::to_json(*again)) == first, first);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = tl::lsp::parse_json(text);
    if (!v) return 0;
    using namespace tl::lsp;
    round_trip(*v, read_initialize_params);
    round_trip(*v, read_initialize_result);
    round_trip(*v, read_did_open_params);
    round_trip(*v, read_did_close_params);
    round_trip(*v, read_did_change_workspace_folders_params);
    round_trip(*v, read_execute_command_params);
    round_trip(*v, read_workspace_folder);
    round_trip(*v, tl::config::read_app_config);
    round_trip(*v, tl::config::read_common_config);
    // A record is often one level down, as the params of a message are.
    if (const auto* o = v->if_object()) {
        for (const auto& member : *o) {
            round_trip(member.value(), read_initialize_params);
            round_trip(member.value(), read_did_open_params);
            round_trip(member.value(), tl::config::read_common_config);
        }
    }
    return 0;
}
