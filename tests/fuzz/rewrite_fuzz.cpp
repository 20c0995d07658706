// The rewriting of client messages in both user modes: any message that parses is rewritten or
// refused without harm, and what it becomes still serialises and parses. A failed rewrite leaves
// the message as it was, apart from result elements before the failing one. A message whose
// params arrived as text ends as the same message rewritten from a tree would, with the same
// status.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "core/task.hpp"
#include "carried.hpp"
#include "fuzz_check.hpp"
#include "protocol/fs.hpp"
#include "protocol/message.hpp"
#include "proxy/initialize.hpp"
#include "proxy/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The region configuration that `initialize` looks up comes from the desktop document.
    // Every log line is formatted (their debug forms are part of what runs) and then dropped.
    static std::function<void(std::string_view)> drop = [](std::string_view) {};
    static const bool log_set = [] {
        tl::log::set_filter("trace");
        tl::log::set_sink(&drop);
        return true;
    }();
    (void)log_set;
    // One service per user mode, kept across inputs so that the configuration loads once.
    static boost::asio::io_context io;
    static auto service_for = [](bool single_user) {
        tl::proxy::Settings settings;
        settings.fs = {"/data", "renderer", single_user};
        return std::make_shared<tl::proxy::Service>(std::move(settings), io.get_executor(), [](const tl::log::Span*) {
            return tl::config::load_app_config_from(std::string("desktop"));
        });
    };
    static const std::shared_ptr<tl::proxy::Service> services[] = {service_for(true), service_for(false)};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tl::lsp::parse_message(text);
    if (!parsed) return 0;
    for (const auto& service : services) {
        for (const std::optional<std::string>& client : {std::optional<std::string>(), std::optional<std::string>("c9")}) {
            tl::lsp::Message m = *parsed;
            tl::lsp::Message tree = tl::fuzz::as_tree(*parsed);
            tl::Status status, tree_status;
            try {
                status = tl::proxy::convert_client_message(m, client, *service);
                tree_status = tl::proxy::convert_client_message(tree, client, *service);
            } catch (const tl::Panic&) {
                // A configuration lookup that fails ends the task on purpose; the desktop
                // document answers every region, so this is not expected here.
                tl::fuzz::property_failed("panic while rewriting", text);
            }
            std::string out;
            tl::lsp::serialize_message(out, m);
            auto again = tl::lsp::parse_message(out);
            TL_FUZZ_CHECK(again.has_value(), out);
            TL_FUZZ_CHECK(status.has_value() == tree_status.has_value(), out);
            if (!status) TL_FUZZ_CHECK(status.error().chain() == tree_status.error().chain(), out);
            TL_FUZZ_CHECK(tl::fuzz::same_carried(m, tree), out);
            TL_FUZZ_CHECK(tl::fuzz::same_carried(*again, tree), out);
        }
    }
    // The task that stores the current configuration at `initialize`.
    io.run();
    io.restart();
    return 0;
}
