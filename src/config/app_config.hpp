#pragma once
// The application configuration: per deployment environment one embedded JSON document, holding
// one service configuration (`CommonConfig`) per region. `get_ai_config` answers a region with its
// record; the document is chosen by AI_NATIVE_ENV and read once, on the first lookup.
//
// The records are plain values, read-only once loaded. Field names follow the documents' keys
// in snake case (hostDCDN -> host_dcdn, chatAPI -> chat_api).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "core/log.hpp"

namespace tl::config {

struct Api {
    std::string host;         // base URL, normal domain
    std::string host_dcdn; // base URL through the DCDN domain
    std::string intent_detect_api;
    std::string context_selection_api;
    std::string chat_api;
    std::string query_rewrite_api;
    std::string auth_header;
    std::string app_version;
    std::string agent_run_api;
    std::string agent_run_result_api;
    std::string agent_run_diff;
    std::string practice_title_api;
    std::string get_resource_upload_token;
    std::string get_resource_url;
    std::string app_id;
    std::string practice_app_id;
    std::string fast_apply_api;
    std::string model_list_api;
    std::string fusion_model_list_api;
    std::string fusion_model_detail_api;
    std::string fusion_raw_chat_api;
    std::string feedback_api;
    std::string llm_raw_chat_api;
    std::string get_resource_upload_url_api;
    std::string commit_resource_upload_result_api;
    std::string cancel_queue_task_api;
    std::string region;
    std::string model_connect_api;
    std::string chat_prompt_api;
    std::string update_model_api;
    std::string get_providers_api;
    std::string add_model_api;
    std::string builder_prompt_api;
    std::string web_search_api;
    std::string docset_check_should_update_api;
    std::string docset_latest_official_list_api;
    std::string docset_create_custom_docset_index_api;
    std::string docset_delete_custom_docset_index_api;
    std::string docset_get_custom_docset_status_api;
    std::string docset_retrieve_rag_api;

    bool operator==(const Api&) const = default;
};

struct ZQVConfig {
    std::string host;
    std::string host_dcdn;
    std::string app_id;
    std::string storage_path;
    std::string binary_path;
    std::string source_product;
    std::uint16_t port = 0;
    std::string version_code;  // a text here, unlike CommonConfig::version_code
    std::string knowledgebase_id_prefix;
    std::string ide_version;
    std::string region;
    bool enable_local_embedding = false;
    std::string zqv_version;
    std::string embedding_storage_type;

    bool operator==(const ZQVConfig&) const = default;
};

struct FeatureGates {
    bool enable_unit_test = false;
    bool enable_keyword_search = false;

    bool operator==(const FeatureGates&) const = default;
};

struct PennothConfig {
    std::string host;
    std::string bid;

    bool operator==(const PennothConfig&) const = default;
};

struct DuvConfig {
    std::string host;
    std::string app_id;

    bool operator==(const DuvConfig&) const = default;
};

// The configuration of one region. The default value is the empty record (every text empty,
// numbers 0, flags false): what the current configuration holds before any client initialized.
struct CommonConfig {
    Api api;
    ZQVConfig zqv_config;
    std::uint64_t version_code = 0;
    std::string channel;
    FeatureGates feature_gates;
    PennothConfig pennoth_config;
    DuvConfig duv_config;

    bool operator==(const CommonConfig&) const = default;
};

struct AppConfig {
    std::optional<CommonConfig> default_;  // key "default"
    std::optional<CommonConfig> cn;
    std::optional<CommonConfig> sg;
    std::optional<CommonConfig> us;
    std::optional<CommonConfig> cn_internal;  // key "cnInternal"
    std::optional<CommonConfig> sg_internal;  // key "sgInternal"
    std::optional<CommonConfig> us_internal;  // key "usInternal"
};

// Readers: a record from a JSON object (by key, unknown keys skipped) or from a JSON array holding
// the fields in declared order. Scalars convert leniently (see json/record.hpp). Errors read
// "missing field `x`", "invalid length 3, expected struct Api with 40 elements", "invalid type: ...".
Result<AppConfig> read_app_config(const boost::json::value& v);
Result<CommonConfig> read_common_config(const boost::json::value& v);
Result<Api> read_api(const boost::json::value& v);
Result<ZQVConfig> read_zqv_config(const boost::json::value& v);
Result<FeatureGates> read_feature_gates(const boost::json::value& v);
Result<PennothConfig> read_pennoth_config(const boost::json::value& v);
Result<DuvConfig> read_duv_config(const boost::json::value& v);

// The value of AI_NATIVE_ENV as the loader sees it: unset, or its raw bytes (maybe not UTF-8).
using EnvValue = std::optional<std::string>;

// Loads the document that `env` names; logs the INFO line "AI_NATIVE_ENV, ..." first, inside
// `span` (the task that asked). Errors:
// "load config error = NotPresent", "load config error = NotUnicode(..)",
// "load config error, unknown env <value>", "Failed to load AppConfig: <reader error>".
Result<AppConfig> load_app_config_from(const EnvValue& env, const log::Span* span = nullptr);

// The entry of `app` that a region and the internal flag select, falling back to `default`;
// nullptr when neither is present.
const CommonConfig* pick_ai_config(const AppConfig& app, std::string_view region, bool internal);

// APP_CONFIG: the application configuration, loaded by the first region lookup (so AI_NATIVE_ENV
// is read then, not at start-up) and kept. A failed load stays failed for the holder's life: the
// environment does not change while the process runs, so trying again could only fail again.
class AppConfigHolder {
public:
    // Given the span of the task whose lookup loads.
    using Loader = std::function<Result<AppConfig>(const log::Span*)>;
    explicit AppConfigHolder(Loader load) : load_(std::move(load)) {}
    AppConfigHolder(const AppConfigHolder&) = delete;
    AppConfigHolder& operator=(const AppConfigHolder&) = delete;

    // The region's configuration. Logs "get_ai_config, <key>" at DEBUG, inside `span`. A failure
    // ends the calling task through tl::panic ("Failed to load AppConfig: ...", "Failed to get
    // CommonConfig", ...). The reference stays valid for the holder's life.
    const CommonConfig& get_ai_config(std::string_view region, bool internal, const log::Span* span = nullptr);

private:
    // The loaded configuration; the first caller loads it while the others wait. Once it is there,
    // a lookup reads it without taking a lock.
    const Result<AppConfig>& loaded(const log::Span* span);

    Loader load_;
    std::once_flag loaded_;
    std::optional<Result<AppConfig>> app_;
};

}  // namespace tl::config
