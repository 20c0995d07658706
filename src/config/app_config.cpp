#include "config/app_config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "config/documents.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"
#include "json/json.hpp"

namespace tl::config {
namespace json = boost::json;

namespace {

// ---- reading rules -------------------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string invalid_type(const json::value& v, std::string_view expected, std::string_view key) {
    return fmt::format("invalid type: {}, expected {} for key `{}`", lsp::describe_json_value(v), expected, key);
}

// A double in its shortest plain decimal form, never with an exponent (1.0 gives "1").
std::string plain_decimal(double d) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

Result<std::string> to_text(const json::value& v, std::string_view key) {
    switch (v.kind()) {
        case json::kind::string: return std::string(v.get_string());
        case json::kind::int64: return std::to_string(v.get_int64());
        case json::kind::uint64: return std::to_string(v.get_uint64());
        case json::kind::double_: return plain_decimal(v.get_double());
        case json::kind::bool_: return std::string(v.get_bool() ? "true" : "false");
        default: return fail(invalid_type(v, "a string", key));
    }
}

// An integer field: integers as they are, floats rounded to the nearest, flags as 1/0, and texts
// that are a switch word or a decimal integer.
template <class T>
Result<T> to_unsigned(const json::value& v, std::string_view key, std::string_view type_name) {
    auto out_of_range = [&](std::string shown) {
        return fail(fmt::format("invalid value: integer `{}`, expected {} for key `{}`", shown, type_name, key));
    };
    auto from_i64 = [&](std::int64_t n) -> Result<T> {
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
            return out_of_range(std::to_string(n));
        }
        return static_cast<T>(n);
    };
    switch (v.kind()) {
        case json::kind::int64: return from_i64(v.get_int64());
        case json::kind::uint64: {
            auto n = v.get_uint64();
            if (n > std::numeric_limits<T>::max()) return out_of_range(std::to_string(n));
            return static_cast<T>(n);
        }
        case json::kind::double_: {
            double r = std::round(v.get_double());
            if (!(r >= 0.0) || r >= 18446744073709551616.0 ||
                r > static_cast<double>(std::numeric_limits<T>::max())) {
                return out_of_range(plain_decimal(r));
            }
            return static_cast<T>(r);
        }
        case json::kind::bool_: return static_cast<T>(v.get_bool() ? 1 : 0);
        case json::kind::string: {
            std::string_view s = v.get_string();
            std::string lower = ascii_lower(s);
            if (lower == "true" || lower == "on" || lower == "yes") return static_cast<T>(1);
            if (lower == "false" || lower == "off" || lower == "no") return static_cast<T>(0);
            std::string_view digits = s;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            std::int64_t n = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() ||
                (digits.size() != s.size() && digits.front() == '-')) {
                if (ec == std::errc::result_out_of_range && digits.front() != '-') {
                    // Too large for a signed integer but maybe a valid u64.
                    std::uint64_t u = 0;
                    auto [p2, e2] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
                    if (e2 == std::errc{} && p2 == digits.data() + digits.size()) {
                        if (u > std::numeric_limits<T>::max()) return out_of_range(std::to_string(u));
                        return static_cast<T>(u);
                    }
                }
                return fail(invalid_type(v, "an integer", key));
            }
            return from_i64(n);
        }
        default: return fail(invalid_type(v, "an integer", key));
    }
}

Result<bool> to_bool(const json::value& v, std::string_view key) {
    switch (v.kind()) {
        case json::kind::bool_: return v.get_bool();
        case json::kind::int64: return v.get_int64() != 0;
        case json::kind::uint64: return v.get_uint64() != 0;
        case json::kind::double_: return v.get_double() != 0.0;
        case json::kind::string: {
            std::string lower = ascii_lower(v.get_string());
            if (lower == "1" || lower == "true" || lower == "on" || lower == "yes") return true;
            if (lower == "0" || lower == "false" || lower == "off" || lower == "no") return false;
            return fail(invalid_type(v, "a boolean", key));
        }
        default: return fail(invalid_type(v, "a boolean", key));
    }
}

// Walks the fields of one record in declared order, from either form of the record. The first
// failure sticks: later calls do nothing, and finish() returns it.
class Fields {
public:
    Fields(const json::value& v, std::string_view record, std::size_t count, std::string path)
        : path_(std::move(path)) {
        if (const auto* o = v.if_object()) {
            object_ = o;
        } else if (const auto* a = v.if_array()) {
            if (a->size() < count) {
                error_ = Error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           a->size(), record, count));
            } else if (a->size() > count) {
                error_ = Error(fmt::format("invalid length {}, expected {} elements in sequence",
                                           a->size(), count));
            }
            array_ = a;
        } else {
            error_ = Error(fmt::format("invalid type: {}, expected struct {}", lsp::describe_json_value(v), record));
        }
    }

    // The member of a required field; records "missing field `key`" when there is none.
    const json::value* required(std::string_view key) {
        const json::value* v = optional(key);
        if (!v && !error_) error_ = Error(fmt::format("missing field `{}`", key));
        return v;
    }

    // The member of an optional field; nullptr when absent (JSON null counts as absent).
    const json::value* optional(std::string_view key) {
        if (error_) return nullptr;
        std::size_t index = next_++;
        const json::value* v = nullptr;
        if (object_) {
            if (lsp::repeated_member(*object_, key)) {
                error_ = lsp::duplicate_field(key);
                return nullptr;
            }
            v = object_->if_contains(key);
        } else if (array_ && index < array_->size()) {
            v = &(*array_)[index];
        }
        if (v && v->is_null() && optional_null_is_absent_) return nullptr;
        return v;
    }

    void text(std::string_view key, std::string& out) {
        with_required(key, [&](const json::value& v, const std::string& k) { return assign(out, to_text(v, k)); });
    }
    void u64(std::string_view key, std::uint64_t& out) {
        with_required(key, [&](const json::value& v, const std::string& k) {
            return assign(out, to_unsigned<std::uint64_t>(v, k, "u64"));
        });
    }
    void u16(std::string_view key, std::uint16_t& out) {
        with_required(key, [&](const json::value& v, const std::string& k) {
            return assign(out, to_unsigned<std::uint16_t>(v, k, "u16"));
        });
    }
    void flag(std::string_view key, bool& out) {
        with_required(key, [&](const json::value& v, const std::string& k) { return assign(out, to_bool(v, k)); });
    }
    template <class R, class Reader>
    void record(std::string_view key, R& out, Reader reader) {
        with_required(key, [&](const json::value& v, const std::string& k) { return assign(out, reader(v, k)); });
    }
    template <class R, class Reader>
    void optional_record(std::string_view key, std::optional<R>& out, Reader reader) {
        if (const json::value* v = optional(key)) {
            auto r = reader(*v, child_path(key));
            if (!r) {
                error_ = std::move(r.error());
                return;
            }
            out = std::move(*r);
        }
    }

    template <class R>
    Result<R> finish(R&& record) {
        if (error_) return fail(std::move(*error_));
        return std::forward<R>(record);
    }

private:
    std::string child_path(std::string_view key) const {
        return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    }

    template <class F>
    void with_required(std::string_view key, F&& read) {
        // A required field holding null is a type error of that field, not a missing one.
        optional_null_is_absent_ = false;
        const json::value* v = required(key);
        optional_null_is_absent_ = true;
        if (!v) return;
        read(*v, child_path(key));
    }

    template <class T, class R>
    bool assign(T& out, Result<R> r) {
        if (!r) {
            error_ = std::move(r.error());
            return false;
        }
        out = std::move(*r);
        return true;
    }

    const json::object* object_ = nullptr;
    const json::array* array_ = nullptr;
    std::size_t next_ = 0;
    std::string path_;
    bool optional_null_is_absent_ = true;
    std::optional<Error> error_;
};

Result<Api> read_api_at(const json::value& v, std::string path) {
    Api a;
    Fields f(v, "Api", 40, std::move(path));
    f.text("host", a.host);
    f.text("hostDCDN", a.host_d_c_d_n);
    f.text("intentDetectAPI", a.intent_detect_a_p_i);
    f.text("contextSelectionAPI", a.context_selection_a_p_i);
    f.text("chatAPI", a.chat_a_p_i);
    f.text("queryRewriteAPI", a.query_rewrite_a_p_i);
    f.text("authHeader", a.auth_header);
    f.text("appVersion", a.app_version);
    f.text("agentRunAPI", a.agent_run_a_p_i);
    f.text("agentRunResultAPI", a.agent_run_result_a_p_i);
    f.text("agentRunDiff", a.agent_run_diff);
    f.text("practiceTitleAPI", a.practice_title_a_p_i);
    f.text("getResourceUploadToken", a.get_resource_upload_token);
    f.text("getResourceUrl", a.get_resource_url);
    f.text("appId", a.app_id);
    f.text("practiceAppId", a.practice_app_id);
    f.text("fastApplyAPI", a.fast_apply_a_p_i);
    f.text("modelListAPI", a.model_list_a_p_i);
    f.text("fusionModelListAPI", a.fusion_model_list_a_p_i);
    f.text("fusionModelDetailAPI", a.fusion_model_detail_a_p_i);
    f.text("fusionRawChatAPI", a.fusion_raw_chat_a_p_i);
    f.text("feedbackAPI", a.feedback_a_p_i);
    f.text("llmRawChatAPI", a.llm_raw_chat_a_p_i);
    f.text("getResourceUploadURLAPI", a.get_resource_upload_u_r_l_a_p_i);
    f.text("commitResourceUploadResultAPI", a.commit_resource_upload_result_a_p_i);
    f.text("cancelQueueTaskAPI", a.cancel_queue_task_a_p_i);
    f.text("region", a.region);
    f.text("modelConnectAPI", a.model_connect_a_p_i);
    f.text("chatPromptAPI", a.chat_prompt_a_p_i);
    f.text("updateModelAPI", a.update_model_a_p_i);
    f.text("getProvidersAPI", a.get_providers_a_p_i);
    f.text("addModelAPI", a.add_model_a_p_i);
    f.text("builderPromptAPI", a.builder_prompt_a_p_i);
    f.text("webSearchAPI", a.web_search_a_p_i);
    f.text("docsetCheckShouldUpdateAPI", a.docset_check_should_update_a_p_i);
    f.text("docsetLatestOfficialListAPI", a.docset_latest_official_list_a_p_i);
    f.text("docsetCreateCustomDocsetIndexAPI", a.docset_create_custom_docset_index_a_p_i);
    f.text("docsetDeleteCustomDocsetIndexAPI", a.docset_delete_custom_docset_index_a_p_i);
    f.text("docsetGetCustomDocsetStatusAPI", a.docset_get_custom_docset_status_a_p_i);
    f.text("docsetRetrieveRagAPI", a.docset_retrieve_rag_a_p_i);
    return f.finish(std::move(a));
}

Result<ZQVConfig> read_zqv_config_at(const json::value& v, std::string path) {
    ZQVConfig z;
    Fields f(v, "ZQVConfig", 14, std::move(path));
    f.text("host", z.host);
    f.text("hostDCDN", z.host_d_c_d_n);
    f.text("appId", z.app_id);
    f.text("storagePath", z.storage_path);
    f.text("binaryPath", z.binary_path);
    f.text("sourceProduct", z.source_product);
    f.u16("port", z.port);
    f.text("versionCode", z.version_code);
    f.text("knowledgebaseIdPrefix", z.knowledgebase_id_prefix);
    f.text("ideVersion", z.ide_version);
    f.text("region", z.region);
    f.flag("enableLocalEmbedding", z.enable_local_embedding);
    f.text("zqvVersion", z.zqv_version);
    f.text("embeddingStorageType", z.embedding_storage_type);
    return f.finish(std::move(z));
}

Result<FeatureGates> read_feature_gates_at(const json::value& v, std::string path) {
    FeatureGates g;
    Fields f(v, "FeatureGates", 2, std::move(path));
    f.flag("enableUnitTest", g.enable_unit_test);
    f.flag("enableKeywordSearch", g.enable_keyword_search);
    return f.finish(std::move(g));
}

Result<PennothConfig> read_pennoth_config_at(const json::value& v, std::string path) {
    PennothConfig p;
    Fields f(v, "PennothConfig", 2, std::move(path));
    f.text("host", p.host);
    f.text("bid", p.bid);
    return f.finish(std::move(p));
}

Result<DuvConfig> read_duv_config_at(const json::value& v, std::string path) {
    DuvConfig d;
    Fields f(v, "DuvConfig", 2, std::move(path));
    f.text("host", d.host);
    f.text("appId", d.app_id);
    return f.finish(std::move(d));
}

Result<CommonConfig> read_common_config_at(const json::value& v, std::string path) {
    CommonConfig c;
    Fields f(v, "CommonConfig", 7, std::move(path));
    f.record("api", c.api, read_api_at);
    f.record("zqvConfig", c.zqv_config, read_zqv_config_at);
    f.u64("versionCode", c.version_code);
    f.text("channel", c.channel);
    f.record("featureGates", c.feature_gates, read_feature_gates_at);
    f.record("pennothConfig", c.pennoth_config, read_pennoth_config_at);
    f.record("duvConfig", c.duv_config, read_duv_config_at);
    return f.finish(std::move(c));
}

Result<AppConfig> read_app_config_at(const json::value& v, std::string path) {
    AppConfig app;
    Fields f(v, "AppConfig", 7, std::move(path));
    f.optional_record("default", app.default_, read_common_config_at);
    f.optional_record("cn", app.cn, read_common_config_at);
    f.optional_record("sg", app.sg, read_common_config_at);
    f.optional_record("us", app.us, read_common_config_at);
    f.optional_record("cnInternal", app.cn_internal, read_common_config_at);
    f.optional_record("sgInternal", app.sg_internal, read_common_config_at);
    f.optional_record("usInternal", app.us_internal, read_common_config_at);
    return f.finish(std::move(app));
}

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

Result<AppConfig> read_app_config(const json::value& v) { return read_app_config_at(v, ""); }
Result<CommonConfig> read_common_config(const json::value& v) { return read_common_config_at(v, ""); }
Result<Api> read_api(const json::value& v) { return read_api_at(v, ""); }
Result<ZQVConfig> read_zqv_config(const json::value& v) { return read_zqv_config_at(v, ""); }
Result<FeatureGates> read_feature_gates(const json::value& v) { return read_feature_gates_at(v, ""); }
Result<PennothConfig> read_pennoth_config(const json::value& v) { return read_pennoth_config_at(v, ""); }
Result<DuvConfig> read_duv_config(const json::value& v) { return read_duv_config_at(v, ""); }

Result<AppConfig> load_app_config_from(const EnvValue& env) {
    const bool usable = env && is_valid_utf8(*env);
    TL_INFO(nullptr, targets::ai_config,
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

Result<AppConfig> load_app_config() {
    const char* raw = std::getenv("AI_NATIVE_ENV");
    return load_app_config_from(raw ? EnvValue(raw) : std::nullopt);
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

const CommonConfig& get_ai_config(std::string_view region, bool internal) {
    TL_DEBUG(nullptr, targets::ai_config,
             internal ? fmt::format("get_ai_config, {}_internal", region) : fmt::format("get_ai_config, {}", region));
    // Built once, by the first caller (others wait); a failed build stays failed. Never freed:
    // detached tasks may still read it while the process exits.
    static const Result<AppConfig>* const app_config = new Result<AppConfig>(load_app_config());
    if (!*app_config) panic(app_config->error().message());
    const CommonConfig* config = pick_ai_config(**app_config, region, internal);
    if (!config) panic("Failed to get CommonConfig");
    return *config;
}

}  // namespace tl::config
