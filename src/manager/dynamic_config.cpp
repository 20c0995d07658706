#include "manager/dynamic_config.hpp"

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "core/debug.hpp"
#include "json/json.hpp"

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

// Each of the three records has one required member, read from an object by its key (other keys
// skipped) or from an array holding just that member.
template <class Read>
auto read_one_field(const json::value& v, std::string_view record, std::string_view key, Read read)
    -> std::expected<typename std::invoke_result_t<Read, const json::value&>::value_type, JsonTextError> {
    const json::value* member = nullptr;
    if (const auto* o = v.if_object()) {
        // The tree keeps one of a repeated member; the parse noted that there were two.
        if (const auto* repeated = lsp::repeated_member(*o, key)) {
            JsonTextError e{lsp::duplicate_field(key).message(), std::nullopt, std::nullopt};
            if (repeated->line != 0) e.line = repeated->line, e.column = repeated->column;
            return std::unexpected(std::move(e));
        }
        member = o->if_contains(key);
        if (!member) return std::unexpected(JsonTextError{fmt::format("missing field `{}`", key)});
    } else if (const auto* a = v.if_array()) {
        if (a->empty()) return std::unexpected(JsonTextError{fmt::format("invalid length 0, expected struct {} with 1 element", record)});
        if (a->size() > 1) return std::unexpected(JsonTextError{fmt::format("invalid length {}, expected 1 element in sequence", a->size())});
        member = &a->front();
    } else {
        return std::unexpected(JsonTextError{fmt::format("invalid type: {}, expected struct {}", lsp::describe_json_value(v), record)});
    }
    return read(*member);
}

std::expected<bool, JsonTextError> read_flag(const json::value& v) {
    if (!v.is_bool()) return std::unexpected(JsonTextError{fmt::format("invalid type: {}, expected a boolean", lsp::describe_json_value(v))});
    return v.get_bool();
}

std::expected<DynamicConfigFeatureGatesData, JsonTextError> read_feature_gates(const json::value& v) {
    auto flag = read_one_field(v, "DynamicConfigFeatureGatesData", "enableRemoteDCDNDomain", read_flag);
    if (!flag) return std::unexpected(std::move(flag.error()));
    return DynamicConfigFeatureGatesData{*flag};
}

std::expected<DynamicConfigZelkoAppData, JsonTextError> read_zelko_app(const json::value& v) {
    auto gates = read_one_field(v, "DynamicConfigZelkoAppData", "featureGates", read_feature_gates);
    if (!gates) return std::unexpected(std::move(gates.error()));
    return DynamicConfigZelkoAppData{*gates};
}

std::expected<DynamicConfigData, JsonTextError> read_data(const json::value& v) {
    auto app = read_one_field(v, "DynamicConfigData", "zElkoApp", read_zelko_app);
    if (!app) return std::unexpected(std::move(app.error()));
    return DynamicConfigData{*app};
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
