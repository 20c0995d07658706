#include "proxy/initialize.hpp"

#include <unistd.h>

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/app_config.hpp"
#include "config/current_config.hpp"
#include "core/debug.hpp"
#include "json/json.hpp"
#include "protocol/rewrite.hpp"

namespace tl::proxy {
namespace json = boost::json;

namespace {

// These lines belong to the rewrite of the `initialize` request and are logged under its target.
constexpr std::string_view kTarget = targets::uri_converter;

}  // namespace

void enrich_initialize_params(lsp::InitializeParams& params, Service& service, const log::Span* span) {
    lsp::ClientInfo& info = params.client_info;
    const std::string region = info.region.value_or("cn");
    const bool internal = info.is_ide_external.has_value() && !*info.is_ide_external;
    TL_INFO(span, kTarget, "is_external: " + tl::debug(info.is_ide_external) + ", region: " + region);

    // A failed lookup ends the calling task (tl::panic). The lookup and the store stay in effect
    // even if a later step fails.
    const config::CommonConfig& config = service.app_config.get_ai_config(region, internal, span);
    config::set_current_ai_config(service.executor, service.current_ai_config, config);

    info.x_app_id = config.api.app_id;
    info.domain = config.api.host_dcdn;
    info.version_code = 3;
    json::value header = info.header ? std::move(*info.header) : json::value(json::object());
    if (auto* h = header.if_object()) (*h)["x-ide-version-code"] = config.version_code;
    info.header = std::move(header);

    TL_INFO(span, kTarget, "init_params: " + tl::debug(params));
    TL_INFO(span, kTarget, "--------- proxy pid: " + std::to_string(::getpid()) + " ------------");
}

Status convert_client_message(lsp::Message& msg, const std::optional<std::string>& client_id, Service& service,
                              const log::Span* span) {
    const lsp::InitializeEnrichment enrich = [&service](lsp::InitializeParams& params, const log::Span* s) {
        enrich_initialize_params(params, service, s);
    };
    return lsp::convert_client_message(msg, client_id, service.settings.fs, enrich, span);
}

}  // namespace tl::proxy
