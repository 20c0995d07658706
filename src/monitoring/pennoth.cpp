#include "monitoring/pennoth.hpp"

#include <chrono>
#include <utility>

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/log.hpp"
#include "json/json.hpp"
#include "monitoring/delivery.hpp"
#include "monitoring/platform.hpp"
#include "monitoring/settings.hpp"
#include "monitoring/system_info.hpp"

namespace tl::monitoring {
namespace json = boost::json;

namespace {

std::string json_text(const json::value& v) { return lsp::to_json_text(v); }

std::string new_session_id() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// Steps shared by logs and events up to the captured record; `log_fields` adds the members of a
// log record. Nothing when the payload is not a valid event.
template <class Request, class AddLogFields>
std::optional<PennothBatch> capture_record(std::string_view target, Request& request, json::value payload,
                                           const log::Span* span, AddLogFields add_log_fields) {
    TL_DEBUG(span, target, "send_pennoth_event, req: " + json_text(payload));

    auto shaped = build_event_payload(payload);
    if (!shaped) {
        TL_INFO(span, target, "Invalid event payload, skipping pennoth event");
        return std::nullopt;
    }
    for (auto&& [key, value] : system_info_to_json(SYSTEM_INFO.get())) {
        shaped->insert_or_assign(key, std::move(value));
    }
    TL_INFO(span, target, "Valid event payload, sending pennoth event, payload: " + json_text(*shaped));
    add_log_fields(*shaped);

    PennothBatch batch;
    batch.env = monitoring_settings()->report;
    batch.session_id = request.session_id ? std::move(*request.session_id) : new_session_id();
    batch.extra_context = request.extra_context ? std::move(*request.extra_context) : json::object{};
    batch.user_id = std::move(request.user_id);
    batch.user_name = std::move(request.user_name);
    batch.payload = std::move(*shaped);
    batch.use_brindvel_scope = request.use_brindvel_scope;
    return batch;
}

}  // namespace

PennothEndpoint choose_endpoint(const ReportEnvironment& env) {
    if (env.provider && *env.provider == "Vellamy") return {env.overseas_host, "brindvel_nativeide_us"};
    return {env.domestic_host, "vorn_cn"};
}

std::optional<json::object> build_event_payload(const json::value& payload) {
    const json::object* in = payload.if_object();
    if (!in) return std::nullopt;
    auto name_it = in->find("name");
    if (name_it == in->end() || !name_it->value().is_string() || name_it->value().get_string().empty()) {
        return std::nullopt;
    }

    json::object metrics;
    json::object categories;
    for (const auto& [key, value] : *in) {
        if (key == "name" || key == "recallContent") continue;
        switch (value.kind()) {
            case json::kind::int64:
            case json::kind::uint64:
            case json::kind::double_:
                metrics.insert_or_assign(key, value);
                break;
            case json::kind::string:
                categories.insert_or_assign(key, value);
                break;
            case json::kind::array: {
                // Elements that are not texts leave an empty place between the commas.
                std::string joined;
                bool first = true;
                for (const auto& element : value.get_array()) {
                    if (!first) joined += ',';
                    first = false;
                    if (element.is_string()) joined += element.get_string();
                }
                categories.insert_or_assign(key, std::move(joined));
                break;
            }
            case json::kind::null:
                categories.insert_or_assign(key, "");
                break;
            case json::kind::bool_:
            case json::kind::object:
                categories.insert_or_assign(key, json_text(value));
                break;
        }
    }

    json::object shaped;
    shaped["name"] = name_it->value();
    shaped["type"] = "event";
    shaped["metrics"] = std::move(metrics);
    shaped["categories"] = std::move(categories);
    return shaped;
}

PennothPost build_pennoth_post(const PennothBatch& batch, std::uint64_t timestamp, std::uint64_t view_millis) {
    const ReportEnvironment& env = batch.env;
    PennothEndpoint endpoint = choose_endpoint(env);

    PennothPost post;
    post.url = "https://" + endpoint.host + "/monitor_browser/collect/batch/?biz_id=" + endpoint.bid;
    post.headers = {
        {"authority", endpoint.host},
        {"accept", "*/*"},
        {"accept-language", "zh-CN"},
        {"content-type", "application/json"},
        {"origin", "vscode-file://vscode-app"},
        {"sec-ch-ua", R"("Not.A/Brand";v="8", "Chromium";v="114")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-fetch-dest", R"("macOS")"},
        {"sec-fetch-mode", R"("cors")"},
        {"sec-fetch-site", R"("cross-site")"},
        {"user-agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "code-oss-dev/1.84.1 Chrome/114.0.5735.289 Electron/25.9.2 Safari/537.36"},
    };

    json::object context;
    context["machine_id"] = env.machine_id;
    context["user_id"] = batch.user_id;
    context["user_name"] = batch.user_name;
    context["build_version"] = env.build_version;
    context["build_time"] = env.build_time;
    context["quality"] = env.quality;
    context["arch"] = build_arch();
    context["system"] = build_system();
    context["app_version"] = env.app_version;
    context["scope"] = batch.use_brindvel_scope.value_or(false) ? "brindvel" : "orvantide";
    context["is_ssh"] = env.run_in_remote;
    for (const auto& [key, value] : batch.extra_context) {
        if (value.is_string()) {
            context.insert_or_assign(key, value);
        } else {
            context.insert_or_assign(key, json_text(value));
        }
    }

    json::object common;
    common["bid"] = endpoint.bid;
    common["user_id"] = batch.user_id;
    common["device_id"] = env.machine_id;
    common["session_id"] = batch.session_id;
    common["env"] = "prod";
    common["timestamp"] = timestamp;
    common["sdk_version"] = "1.12.7";
    common["sdk_name"] = "SDK_PENNOTH_WEB";
    common["pid"] = "AI Assistant";
    common["view_id"] = "AI Assistant_" + std::to_string(view_millis);
    common["context"] = std::move(context);

    json::object item;
    item["ev_type"] = "custom";
    item["payload"] = batch.payload;
    item["common"] = std::move(common);

    json::object body;
    body["ev_type"] = "batch";
    body["list"] = json::array{std::move(item)};
    post.body = json_text(body);
    return post;
}

void send_pennoth_log(PennothLogRequest request, json::value payload, const log::Span* span) {
    auto batch = capture_record(targets::pennoth_log, request, std::move(payload), span, [&](json::object& p) {
        p.insert_or_assign("level", std::move(request.level));
        p.insert_or_assign("type", "log");
        p.insert_or_assign("content", std::move(request.content));
    });
    if (batch) post_pennoth_batch(std::move(*batch));
}

void send_pennoth_event(PennothEventRequest request, json::value payload, const log::Span* span) {
    auto batch = capture_record(targets::pennoth_event, request, std::move(payload), span, [](json::object&) {});
    if (batch) post_pennoth_batch(std::move(*batch));
}

void post_pennoth_batch(PennothBatch batch) {
    auto span = log::Span::make(nullptr, targets::pennoth_event, "send_pennoth_event",
                                {log::field("user_id", batch.user_id), log::field("user_name", batch.user_name),
                                 log::field("session_id", batch.session_id)});
    Refused why = Refused::Closing;
    if (enqueue_record(std::move(batch), span, &why)) return;
    if (why == Refused::TooManyRecords) {
        TL_DEBUG(span.get(), targets::pennoth_event, "record dropped: too many records in flight",
                 log::field("limit", kMaxRecordsInFlight));
    } else if (why == Refused::TooManyBytes) {
        TL_DEBUG(span.get(), targets::pennoth_event, "record dropped: too many bytes in flight",
                 log::field("limit", kMaxBytesInFlight));
    }
}

Result<std::uint64_t> now_millis() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return fail("Time went backwards");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace tl::monitoring
