#include "config/app_config.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "config/documents.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace tl::config {
namespace json = boost::json;

// ---- the field lists -------------------------------------------------------------------------
//
// One list per record, in the documents' order: (key, name, member, codec). Scalars convert
// leniently (see json/record.hpp); errors name the dotted key path.

namespace {

using record::lenient_bool;
using record::lenient_text;
using record::lenient_unsigned;
using record::nested;

}  // namespace

constexpr std::string_view record_name(const Api&) { return "Api"; }
template <class R, class V>
    requires record::of<R, Api>
void map_fields(R& a, V& v) {
    v("host", "host", a.host, lenient_text);
    v("hostDCDN", "host_dcdn", a.host_dcdn, lenient_text);
    v("intentDetectAPI", "intent_detect_api", a.intent_detect_api, lenient_text);
    v("contextSelectionAPI", "context_selection_api", a.context_selection_api, lenient_text);
    v("chatAPI", "chat_api", a.chat_api, lenient_text);
    v("queryRewriteAPI", "query_rewrite_api", a.query_rewrite_api, lenient_text);
    v("authHeader", "auth_header", a.auth_header, lenient_text);
    v("appVersion", "app_version", a.app_version, lenient_text);
    v("agentRunAPI", "agent_run_api", a.agent_run_api, lenient_text);
    v("agentRunResultAPI", "agent_run_result_api", a.agent_run_result_api, lenient_text);
    v("agentRunDiff", "agent_run_diff", a.agent_run_diff, lenient_text);
    v("practiceTitleAPI", "practice_title_api", a.practice_title_api, lenient_text);
    v("getResourceUploadToken", "get_resource_upload_token", a.get_resource_upload_token, lenient_text);
    v("getResourceUrl", "get_resource_url", a.get_resource_url, lenient_text);
    v("appId", "app_id", a.app_id, lenient_text);
    v("practiceAppId", "practice_app_id", a.practice_app_id, lenient_text);
    v("fastApplyAPI", "fast_apply_api", a.fast_apply_api, lenient_text);
    v("modelListAPI", "model_list_api", a.model_list_api, lenient_text);
    v("fusionModelListAPI", "fusion_model_list_api", a.fusion_model_list_api, lenient_text);
    v("fusionModelDetailAPI", "fusion_model_detail_api", a.fusion_model_detail_api, lenient_text);
    v("fusionRawChatAPI", "fusion_raw_chat_api", a.fusion_raw_chat_api, lenient_text);
    v("feedbackAPI", "feedback_api", a.feedback_api, lenient_text);
    v("llmRawChatAPI", "llm_raw_chat_api", a.llm_raw_chat_api, lenient_text);
    v("getResourceUploadURLAPI", "get_resource_upload_url_api", a.get_resource_upload_url_api, lenient_text);
    v("commitResourceUploadResultAPI", "commit_resource_upload_result_api", a.commit_resource_upload_result_api,
      lenient_text);
    v("cancelQueueTaskAPI", "cancel_queue_task_api", a.cancel_queue_task_api, lenient_text);
    v("region", "region", a.region, lenient_text);
    v("modelConnectAPI", "model_connect_api", a.model_connect_api, lenient_text);
    v("chatPromptAPI", "chat_prompt_api", a.chat_prompt_api, lenient_text);
    v("updateModelAPI", "update_model_api", a.update_model_api, lenient_text);
    v("getProvidersAPI", "get_providers_api", a.get_providers_api, lenient_text);
    v("addModelAPI", "add_model_api", a.add_model_api, lenient_text);
    v("builderPromptAPI", "builder_prompt_api", a.builder_prompt_api, lenient_text);
    v("webSearchAPI", "web_search_api", a.web_search_api, lenient_text);
    v("docsetCheckShouldUpdateAPI", "docset_check_should_update_api", a.docset_check_should_update_api, lenient_text);
    v("docsetLatestOfficialListAPI", "docset_latest_official_list_api", a.docset_latest_official_list_api,
      lenient_text);
    v("docsetCreateCustomDocsetIndexAPI", "docset_create_custom_docset_index_api", a.docset_create_custom_docset_index_api,
      lenient_text);
    v("docsetDeleteCustomDocsetIndexAPI", "docset_delete_custom_docset_index_api", a.docset_delete_custom_docset_index_api,
      lenient_text);
    v("docsetGetCustomDocsetStatusAPI", "docset_get_custom_docset_status_api", a.docset_get_custom_docset_status_api,
      lenient_text);
    v("docsetRetrieveRagAPI", "docset_retrieve_rag_api", a.docset_retrieve_rag_api, lenient_text);
}

constexpr std::string_view record_name(const ZQVConfig&) { return "ZQVConfig"; }
template <class R, class V>
    requires record::of<R, ZQVConfig>
void map_fields(R& z, V& v) {
    v("host", "host", z.host, lenient_text);
    v("hostDCDN", "host_dcdn", z.host_dcdn, lenient_text);
    v("appId", "app_id", z.app_id, lenient_text);
    v("storagePath", "storage_path", z.storage_path, lenient_text);
    v("binaryPath", "binary_path", z.binary_path, lenient_text);
    v("sourceProduct", "source_product", z.source_product, lenient_text);
    v("port", "port", z.port, lenient_unsigned<std::uint16_t>);
    v("versionCode", "version_code", z.version_code, lenient_text);
    v("knowledgebaseIdPrefix", "knowledgebase_id_prefix", z.knowledgebase_id_prefix, lenient_text);
    v("ideVersion", "ide_version", z.ide_version, lenient_text);
    v("region", "region", z.region, lenient_text);
    v("enableLocalEmbedding", "enable_local_embedding", z.enable_local_embedding, lenient_bool);
    v("zqvVersion", "zqv_version", z.zqv_version, lenient_text);
    v("embeddingStorageType", "embedding_storage_type", z.embedding_storage_type, lenient_text);
}

constexpr std::string_view record_name(const FeatureGates&) { return "FeatureGates"; }
template <class R, class V>
    requires record::of<R, FeatureGates>
void map_fields(R& g, V& v) {
    v("enableUnitTest", "enable_unit_test", g.enable_unit_test, lenient_bool);
    v("enableKeywordSearch", "enable_keyword_search", g.enable_keyword_search, lenient_bool);
}

constexpr std::string_view record_name(const PennothConfig&) { return "PennothConfig"; }
template <class R, class V>
    requires record::of<R, PennothConfig>
void map_fields(R& p, V& v) {
    v("host", "host", p.host, lenient_text);
    v("bid", "bid", p.bid, lenient_text);
}

constexpr std::string_view record_name(const DuvConfig&) { return "DuvConfig"; }
template <class R, class V>
    requires record::of<R, DuvConfig>
void map_fields(R& d, V& v) {
    v("host", "host", d.host, lenient_text);
    v("appId", "app_id", d.app_id, lenient_text);
}

constexpr std::string_view record_name(const CommonConfig&) { return "CommonConfig"; }
template <class R, class V>
    requires record::of<R, CommonConfig>
void map_fields(R& c, V& v) {
    v("api", "api", c.api, nested<Api>);
    v("zqvConfig", "zqv_config", c.zqv_config, nested<ZQVConfig>);
    v("versionCode", "version_code", c.version_code, lenient_unsigned<std::uint64_t>);
    v("channel", "channel", c.channel, lenient_text);
    v("featureGates", "feature_gates", c.feature_gates, nested<FeatureGates>);
    v("pennothConfig", "pennoth_config", c.pennoth_config, nested<PennothConfig>);
    v("duvConfig", "duv_config", c.duv_config, nested<DuvConfig>);
}

constexpr std::string_view record_name(const AppConfig&) { return "AppConfig"; }
template <class R, class V>
    requires record::of<R, AppConfig>
void map_fields(R& app, V& v) {
    v("default", "default_", app.default_, nested<CommonConfig>);
    v("cn", "cn", app.cn, nested<CommonConfig>);
    v("sg", "sg", app.sg, nested<CommonConfig>);
    v("us", "us", app.us, nested<CommonConfig>);
    v("cnInternal", "cn_internal", app.cn_internal, nested<CommonConfig>);
    v("sgInternal", "sg_internal", app.sg_internal, nested<CommonConfig>);
    v("usInternal", "us_internal", app.us_internal, nested<CommonConfig>);
}

namespace {

// ---- the environment -----------------------------------------------------------------------

// The raw bytes of a value that is not UTF-8, quoted: the valid parts as a debug text shows them,
// each stray byte as \\xNN.
std::string debug_raw_bytes(std::string_view raw) {
    std::string out = "\"";
    auto append_valid = [&](std::string_view valid) {
        if (valid.empty()) return;
        std::string quoted;
        tl::debug_quoted(quoted, valid);
        out.append(quoted, 1, quoted.size() - 2);
    };
    while (!raw.empty()) {
        auto fault = check_utf8(raw);
        if (!fault) {
            append_valid(raw);
            break;
        }
        append_valid(raw.substr(0, fault->valid_up_to));
        std::size_t bad = fault->error_len ? fault->error_len : raw.size() - fault->valid_up_to;
        for (char c : raw.substr(fault->valid_up_to, bad)) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
        }
        raw.remove_prefix(fault->valid_up_to + bad);
    }
    out += '"';
    return out;
}

// The lookup error in its debug form: NotPresent, or NotUnicode("raw").
std::string lookup_error(const EnvValue& env) {
    if (!env) return "NotPresent";
    return "NotUnicode(" + debug_raw_bytes(*env) + ")";
}

}  // namespace

Result<AppConfig> read_app_config(const json::value& v) { return record::read<AppConfig>(v, record::document_form); }
Result<CommonConfig> read_common_config(const json::value& v) {
    return record::read<CommonConfig>(v, record::document_form);
}
Result<Api> read_api(const json::value& v) { return record::read<Api>(v, record::document_form); }
Result<ZQVConfig> read_zqv_config(const json::value& v) { return record::read<ZQVConfig>(v, record::document_form); }
Result<FeatureGates> read_feature_gates(const json::value& v) {
    return record::read<FeatureGates>(v, record::document_form);
}
Result<PennothConfig> read_pennoth_config(const json::value& v) {
    return record::read<PennothConfig>(v, record::document_form);
}
Result<DuvConfig> read_duv_config(const json::value& v) { return record::read<DuvConfig>(v, record::document_form); }

Result<AppConfig> load_app_config_from(const EnvValue& env, const log::Span* span) {
    const bool usable = env && is_valid_utf8(*env);
    TL_INFO(span, targets::ai_config,
            "AI_NATIVE_ENV, " + (usable ? "Ok(" + tl::debug(*env) + ")" : "Err(" + lookup_error(env) + ")"));
    if (!usable) return fail("load config error = " + lookup_error(env));

    const EmbeddedDocument* doc = nullptr;
    for (const auto& d : embedded_documents()) {
        if (d.env == *env) {
            doc = &d;
            break;
        }
    }
    if (!doc) return fail("load config error, unknown env " + *env);

    // Parsed so that a key given twice is seen by the reader.
    auto root = lsp::parse_json(doc->text);
    if (!root) return fail("Failed to load AppConfig: " + root.error().message());
    auto app = read_app_config(*root);
    if (!app) return fail("Failed to load AppConfig: " + app.error().message());
    return app;
}

const CommonConfig* pick_ai_config(const AppConfig& app, std::string_view region, bool internal) {
    const std::optional<CommonConfig>* picked = &app.default_;
    auto matches = [&](std::string_view name) {
        // The key is the region, followed by "_internal" when the flag is set.
        if (!internal) return region == name;
        constexpr std::string_view suffix = "_internal";
        return region.size() + suffix.size() == name.size() && name.starts_with(region) &&
               name.ends_with(suffix);
    };
    if (matches("cn")) picked = &app.cn;
    else if (matches("sg")) picked = &app.sg;
    else if (matches("us")) picked = &app.us;
    else if (matches("cn_internal")) picked = &app.cn_internal;
    else if (matches("sg_internal")) picked = &app.sg_internal;
    else if (matches("us_internal")) picked = &app.us_internal;
    if (*picked) return &**picked;
    if (app.default_) return &*app.default_;
    return nullptr;
}

const Result<AppConfig>& AppConfigHolder::loaded(const log::Span* span) {
    std::call_once(loaded_, [&] { app_.emplace(load_(span)); });
    return *app_;
}

const CommonConfig& AppConfigHolder::get_ai_config(std::string_view region, bool internal, const log::Span* span) {
    TL_DEBUG(span, targets::ai_config,
             internal ? fmt::format("get_ai_config, {}_internal", region) : fmt::format("get_ai_config, {}", region));
    const Result<AppConfig>& app_config = loaded(span);
    if (!app_config) panic(app_config.error().message());
    const CommonConfig* config = pick_ai_config(*app_config, region, internal);
    if (!config) panic("Failed to get CommonConfig");
    return *config;
}

}  // namespace tl::config
