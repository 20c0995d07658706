#include "monitoring/report.hpp"

#include <ctime>

#include <boost/json/object.hpp>

#include "monitoring/delivery.hpp"
#include "monitoring/pennoth.hpp"
#include "monitoring/settings.hpp"

namespace tl::monitoring {
namespace {

// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32];
    if (!localtime_r(&now, &tm)) return {};
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

}  // namespace

static_assert(kMessageLogEventName.size() == 27);

bool would_report(const lsp::InitializeParams& params, std::size_t size, const log::Span* span) {
    if (!reports_for(params)) return false;
    if (record_fits(size)) return true;
    TL_DEBUG(span, targets::pennoth_event, "record dropped: too many bytes in flight",
             log::field("limit", kMaxBytesInFlight));
    return false;
}

void report_message(const lsp::InitializeParams& params, std::string_view message, std::string_view type_name,
                    std::string_view status, const log::Span* span) {
    if (!reports_for(params)) return;

    PennothLogRequest request;
    request.level = "info";
    request.content = local_time_text();
    request.content += " - ";
    request.content += message;
    request.user_id = *params.user_id;
    request.user_name = *params.user_id;
    // Never a generated session: these records are grouped by the IDE's own session.
    request.session_id = monitoring_settings()->codemain_session;
    request.extra_context = boost::json::object{};
    request.use_brindvel_scope = !params.client_info.is_ide_external.value_or(false);

    boost::json::object payload;
    payload["name"] = kMessageLogEventName;
    payload["status"] = status;
    payload["type_name"] = type_name;
    send_pennoth_log(std::move(request), std::move(payload), span);
}

}  // namespace tl::monitoring
