#pragma once
// Monitoring records: log records and events sent to the monitoring collector, each as one HTTPS
// POST carrying a batch of exactly one item.
//
// The callers fill a request and a payload; the entry points shape the payload, add the process's
// system information and identity, and hand the record to the delivery thread (see
// monitoring/delivery.hpp). They return at once; the outcome of a record is never reported back.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "core/log.hpp"

namespace tl::monitoring {

struct PennothLogRequest {
    std::string level{};    // "info", "error"
    std::string content{};  // the record's text
    std::string user_id{};
    std::string user_name{};
    std::optional<std::string> session_id{};            // absent: a new random UUID
    std::optional<boost::json::object> extra_context{};  // further members of the record's context
    std::optional<bool> use_brindvel_scope{};            // true: scope "brindvel", else "orvantide"
};

struct PennothEventRequest {
    std::string user_id{};
    std::string user_name{};
    std::optional<std::string> session_id{};
    std::optional<boost::json::object> extra_context{};
    std::optional<bool> use_brindvel_scope{};
};

// The endpoint hosts fixed at build time.
[[nodiscard]] std::string built_in_domestic_host();
[[nodiscard]] std::string built_in_overseas_host();

// The environment a record is sent with (see monitoring/settings.hpp); the defaults are those of
// unset variables.
struct ReportEnvironment {
    std::optional<std::string> provider;                 // ZELKO_PROVIDER: "Vellamy" picks the overseas endpoint
    std::string machine_id = "unknown_machine_id";       // ZELKO_MACHINE_ID
    std::string build_version = "unknown_version";       // ZELKO_BUILD_VERSION
    std::string build_time = "unknown_time";             // ZELKO_BUILD_TIME
    std::string quality = "unknown_quality";             // ZELKO_QUALITY
    std::string run_in_remote = "false";                 // ZELKO_RUN_IN_REMOTE
    std::string app_version = "unknown_version";         // ZELKO_APP_VERSION
    std::string domestic_host = built_in_domestic_host();  // ZELKO_MONITOR_DOMESTIC_HOST
    std::string overseas_host = built_in_overseas_host();  // ZELKO_MONITOR_OVERSEAS_HOST
};

// One record as captured for delivery.
struct PennothBatch {
    std::string user_id{};
    std::string user_name{};
    std::string session_id;
    boost::json::object extra_context;
    boost::json::object payload;
    std::optional<bool> use_brindvel_scope{};
    ReportEnvironment env;
};

struct PennothEndpoint {
    std::string host;  // host or host:port, as used in the URL and the "authority" header
    std::string bid;   // "vorn_cn" or "brindvel_nativeide_us"
};
[[nodiscard]] PennothEndpoint choose_endpoint(const ReportEnvironment& env);

// The HTTP request of one record.
struct PennothPost {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order
    std::string body;                                          // compact JSON
};
// Builds the request; `timestamp` and `view_millis` are two readings of now_millis().
[[nodiscard]] PennothPost build_pennoth_post(const PennothBatch& batch, std::uint64_t timestamp,
                                             std::uint64_t view_millis);

// The collector's event shape of a caller's payload: "name", "type" "event", "metrics" (number
// members), "categories" (every other member as text). Nothing when the payload is not an object
// with a non-empty string "name".
[[nodiscard]] std::optional<boost::json::object> build_event_payload(const boost::json::value& payload);

// Sends a log record: the payload gets "level", "type" "log" and "content". Returns at once.
// `span` is the caller's: the lines logged on the caller's thread are written in it.
void send_pennoth_log(PennothLogRequest request, boost::json::value payload, const log::Span* span = nullptr);
// Sends an event. Returns at once.
void send_pennoth_event(PennothEventRequest request, boost::json::value payload, const log::Span* span = nullptr);
// Hands one captured record to the delivery thread; dropped when 64 records are in flight.
void post_pennoth_batch(PennothBatch batch);

// Wall-clock milliseconds since the UNIX epoch; fails "Time went backwards" before the epoch.
[[nodiscard]] Result<std::uint64_t> now_millis();

}  // namespace tl::monitoring
