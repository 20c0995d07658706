#include "manager/dynamic_config.hpp"

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "core/debug.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace tl::manager {

namespace json = boost::json;

namespace {

// Where a parser that stopped after `consumed` bytes stands, counted the usual way for texts:
// lines from 1, columns from 1 at the last byte read (0 before the first byte of a line).
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t consumed) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

// Each of the three records has one required member, read from an object by its key (other keys
// skipped) or from an array holding just that member.

constexpr std::string_view record_name(const DynamicConfigFeatureGatesData&) { return "DynamicConfigFeatureGatesData"; }
template <class R, class V>
    requires record::of<R, DynamicConfigFeatureGatesData>
void map_fields(R& g, V& v) {
    v("enableRemoteDCDNDomain", "enable_remote_dcdn_domain", g.enable_remote_dcdn_domain, record::boolean);
}

constexpr std::string_view record_name(const DynamicConfigZelkoAppData&) { return "DynamicConfigZelkoAppData"; }
template <class R, class V>
    requires record::of<R, DynamicConfigZelkoAppData>
void map_fields(R& app, V& v) {
    v("featureGates", "feature_gates", app.feature_gates, record::nested<DynamicConfigFeatureGatesData>);
}

constexpr std::string_view record_name(const DynamicConfigData&) { return "DynamicConfigData"; }
template <class R, class V>
    requires record::of<R, DynamicConfigData>
void map_fields(R& d, V& v) {
    v("zElkoApp", "zelko_app", d.zelko_app, record::nested<DynamicConfigZelkoAppData>);
}

namespace {

std::expected<DynamicConfigData, JsonTextError> read_data(const json::value& v) {
    // A member given twice is reported with the position of its second occurrence.
    const lsp::RepeatedMember* repeated = nullptr;
    auto data = record::read<DynamicConfigData>(v, record::document_form, &repeated);
    if (data) return *data;
    JsonTextError e{data.error().message(), std::nullopt, std::nullopt};
    if (repeated && repeated->line != 0) e.line = repeated->line, e.column = repeated->column;
    return std::unexpected(std::move(e));
}

}  // namespace

void debug_fmt(std::string& out, const JsonTextError& e) {
    out += "Error(";
    debug_quoted(out, e.message);
    if (e.line && e.column) fmt::format_to(std::back_inserter(out), ", line: {}, column: {}", *e.line, *e.column);
    out += ')';
}

std::expected<DynamicConfigData, JsonTextError> read_dynamic_config(std::string_view text) {
    auto value = lsp::parse_json(text);
    if (!value) {
        // The generic parse does not say where it stopped; a second pass over the same text does.
        json::parse_options opt;
        opt.max_depth = 128;
        json::stream_parser p(json::storage_ptr(), opt);
        json::error_code ec;
        std::size_t consumed = p.write_some(text.data(), text.size(), ec);
        if (!ec) p.finish(ec);
        // The position names the byte that could not be read, or the last one at the end of input.
        std::size_t upto = ec && consumed < text.size() ? consumed + 1 : text.size();
        auto [line, column] = line_and_column(text, upto);
        return std::unexpected(JsonTextError{value.error().message(), line, column});
    }
    auto data = read_data(*value);
    if (!data) return std::unexpected(std::move(data.error()));
    return *data;
}

void debug_fmt(std::string& out, const DynamicConfigError& e) {
    if (std::holds_alternative<MissingPayloadOrResults>(e)) {
        out += "MissingPayloadOrResults";
        return;
    }
    out += "SerializationError(";
    debug_fmt(out, std::get<SerializationError>(e).error);
    out += ')';
}

std::expected<bool, DynamicConfigError> dcdn_flag_of(const ExecuteCommandResponse& response) {
    if (!response.command_result || !response.command_result->output) {
        return std::unexpected(DynamicConfigError(MissingPayloadOrResults{}));
    }
    auto data = read_dynamic_config(*response.command_result->output);
    if (!data) return std::unexpected(DynamicConfigError(SerializationError{std::move(data.error())}));
    return data->zelko_app.feature_gates.enable_remote_dcdn_domain;
}

std::string chosen_domain(const config::CommonConfig& config, bool enable_remote_dcdn_domain) {
    return enable_remote_dcdn_domain ? config.api.host_dcdn : config.api.host;
}

}  // namespace tl::manager
