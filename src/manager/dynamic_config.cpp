#include "manager/dynamic_config.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/utf8.hpp"
#include "json/check.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/scan.hpp"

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

// Reads the three records straight off the text in one pass, as a streaming reader of records
// does: it stops at the first thing wrong, in text order (a wrong type before bad JSON further
// on), and says where, as lines from 1 and the column of the last byte read (0 before the first
// byte of a line). Where it only looks ahead without taking (the end of input, extra bytes after
// the value), the column is that of the byte looked at.
//
// It leaves a text to the parse of the whole tree (`unsure`) wherever the JSON itself is bad, or
// where the quick check is not sure of good JSON: then the parser's own error text and position
// are the ones given.
class RecordPass {
public:
    explicit RecordPass(std::string_view text) : t_(text) {}

    // nullopt: not sure, ask the tree.
    // The values skipped so far (begin and end), all of them well-formed.
    [[nodiscard]] const std::vector<std::pair<std::size_t, std::size_t>>& skipped() const { return skipped_; }

    std::optional<std::expected<DynamicConfigData, JsonTextError>> run() {
        DynamicConfigData data;
        if (!read_struct(data) || !at_end()) return outcome_or_unsure();
        return data;
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    std::optional<std::expected<DynamicConfigData, JsonTextError>> outcome_or_unsure() {
        if (!error_) return std::nullopt;
        return std::unexpected(std::move(*error_));
    }

    bool unsure() { return false; }

    // The containers open around the value being read.
    struct Nest {
        explicit Nest(int& depth) : depth_(depth) { ++depth_; }
        ~Nest() { --depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
        int& depth_;
    };

    // The end of the value of a member that no record reads, or npos when it is not well-formed
    // JSON. Such a value is skipped whatever it holds, as a reader of records skips what it does
    // not read: its strings are checked for their form only (an escape of half a surrogate pair
    // is taken), and its numbers by their grammar (1e400 is taken). The nesting limit counts the
    // records around it.
    std::size_t skip_ignored_value() const {
        std::size_t pos = i_;
        return skip_form(pos, depth_) ? pos : npos;
    }

    bool skip_form(std::size_t& pos, int depth) const {
        pos = lsp::scan::skip_ws(t_, pos);
        if (pos >= t_.size()) return false;
        const char c = t_[pos];
        if (c == '"') return skip_string_form(pos);
        if (c == '{' || c == '[') {
            if (depth + 1 > kMaxDepth) return false;
            const char close = c == '{' ? '}' : ']';
            pos = lsp::scan::skip_ws(t_, pos + 1);
            if (pos < t_.size() && t_[pos] == close) {
                ++pos;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    pos = lsp::scan::skip_ws(t_, pos);
                    if (pos >= t_.size() || t_[pos] != '"' || !skip_string_form(pos)) return false;
                    pos = lsp::scan::skip_ws(t_, pos);
                    if (pos >= t_.size() || t_[pos] != ':') return false;
                    ++pos;
                }
                if (!skip_form(pos, depth + 1)) return false;
                pos = lsp::scan::skip_ws(t_, pos);
                if (pos >= t_.size()) return false;
                if (t_[pos] == close) {
                    ++pos;
                    return true;
                }
                if (t_[pos] != ',') return false;
                ++pos;
            }
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (t_.substr(pos, word.size()) == word) {
                pos += word.size();
                return true;
            }
        }
        return skip_number_form(pos);
    }

    bool skip_string_form(std::size_t& pos) const {
        const std::size_t begin = ++pos;
        while (pos < t_.size()) {
            const unsigned char c = static_cast<unsigned char>(t_[pos]);
            if (c < 0x20) return false;
            if (c == '"') {
                if (!is_valid_utf8(t_.substr(begin, pos - begin))) return false;
                ++pos;
                return true;
            }
            if (c != '\\') {
                ++pos;
                continue;
            }
            if (++pos >= t_.size()) return false;
            const char e = t_[pos++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++pos) {
                    if (pos >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[pos]))) return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    bool skip_number_form(std::size_t& pos) const {
        auto digits = [&] {
            const std::size_t from = pos;
            while (pos < t_.size() && t_[pos] >= '0' && t_[pos] <= '9') ++pos;
            return pos > from;
        };
        if (pos < t_.size() && t_[pos] == '-') ++pos;
        if (pos < t_.size() && t_[pos] == '0') {
            ++pos;
        } else if (!digits()) {
            return false;
        }
        if (pos < t_.size() && t_[pos] == '.') {
            ++pos;
            if (!digits()) return false;
        }
        if (pos < t_.size() && (t_[pos] == 'e' || t_[pos] == 'E')) {
            ++pos;
            if (pos < t_.size() && (t_[pos] == '+' || t_[pos] == '-')) ++pos;
            if (!digits()) return false;
        }
        return true;
    }

    // An error where reading stands (`at` bytes read).
    bool fail_at(std::string message, std::size_t at) {
        auto [line, column] = line_and_column(t_, at);
        error_ = JsonTextError{std::move(message), line, column};
        return false;
    }
    bool fail_here(std::string message) { return fail_at(std::move(message), i_); }
    // At the byte looked at but not taken.
    bool fail_ahead(std::string message) { return fail_at(std::move(message), std::min(t_.size(), i_ + 1)); }

    void skip_ws() { i_ = lsp::scan::skip_ws(t_, i_); }
    bool eof() const { return i_ >= t_.size(); }

    // A value of the wrong type where a record or the flag stands. Scalars are read before the
    // error is raised; an object or array is not entered.
    bool wrong_type(std::string_view expected) {
        char c = t_[i_];
        if (c == '{') return fail_here(fmt::format("invalid type: map, expected {}", expected));
        if (c == '[') return fail_here(fmt::format("invalid type: sequence, expected {}", expected));
        std::size_t end = lsp::check::value(t_, i_);
        if (end == npos) return unsure();
        auto value = lsp::parse_json(t_.substr(i_, end - i_));
        if (!value) return unsure();
        i_ = end;
        return fail_here(fmt::format("invalid type: {}, expected {}", lsp::describe_json_value(*value), expected));
    }

    bool read_field(DynamicConfigData& d) { return read_struct(d.zelko_app); }
    bool read_field(DynamicConfigZelkoAppData& d) { return read_struct(d.feature_gates); }
    bool read_field(DynamicConfigFeatureGatesData& d) {
        skip_ws();
        if (eof()) return fail_ahead("EOF while parsing a value");
        for (bool flag : {true, false}) {
            std::string_view word = flag ? "true" : "false";
            if (t_.substr(i_, word.size()) == word) {
                i_ += word.size();
                d.enable_remote_dcdn_domain = flag;
                return true;
            }
        }
        if (t_[i_] == 't' || t_[i_] == 'f') return unsure();
        return wrong_type("a boolean");
    }

    static std::string_view key_of(const DynamicConfigData&) { return "zElkoApp"; }
    static std::string_view key_of(const DynamicConfigZelkoAppData&) { return "featureGates"; }
    static std::string_view key_of(const DynamicConfigFeatureGatesData&) { return "enableRemoteDCDNDomain"; }

    template <class Record>
    bool read_struct(Record& r) {
        const std::string_view name = record_name(r);
        skip_ws();
        if (eof()) return fail_ahead("EOF while parsing a value");
        if (t_[i_] == '[') return read_array(r, name);
        if (t_[i_] != '{') return wrong_type(fmt::format("struct {}", name));
        Nest nest(depth_);
        ++i_;
        bool found = false;
        for (bool first = true;; first = false) {
            skip_ws();
            if (eof()) return unsure();
            if (t_[i_] == '}') break;
            if (!first) {
                if (t_[i_] != ',') return unsure();
                ++i_;
                skip_ws();
            }
            if (eof() || t_[i_] != '"') return unsure();
            std::size_t key_end = lsp::check::value(t_, i_);
            if (key_end == npos) return unsure();
            std::string_view raw_key = t_.substr(i_ + 1, key_end - i_ - 2);
            std::string decoded;
            if (raw_key.find('\\') != std::string_view::npos) {
                auto parsed = lsp::parse_json(t_.substr(i_, key_end - i_));
                if (!parsed || !parsed->is_string()) return unsure();
                decoded = std::string(parsed->get_string());
                raw_key = decoded;
            }
            i_ = key_end;
            const bool mine = raw_key == key_of(r);
            if (mine && found) {
                // The object is then closed as far as it goes: the whitespace before the colon
                // is read.
                skip_ws();
                return fail_here(std::string(lsp::duplicate_field(raw_key).message()));
            }
            skip_ws();
            if (eof() || t_[i_] != ':') return unsure();
            ++i_;
            if (mine) {
                found = true;
                if (!read_field(r)) return false;
            } else {
                skip_ws();
                if (eof()) return unsure();
                std::size_t end = skip_ignored_value();
                if (end == npos) return unsure();
                skipped_.emplace_back(lsp::scan::skip_ws(t_, i_), end);
                i_ = end;
            }
        }
        ++i_;  // the closing brace, read before the missing member is reported
        if (!found) return fail_here(fmt::format("missing field `{}`", key_of(r)));
        return true;
    }

    template <class Record>
    bool read_array(Record& r, std::string_view name) {
        Nest nest(depth_);
        ++i_;
        skip_ws();
        if (eof()) return unsure();
        if (t_[i_] == ']') {
            ++i_;
            return fail_here(fmt::format("invalid length 0, expected struct {} with 1 element", name));
        }
        if (!read_field(r)) return false;
        // The record has its one member; the array must end here.
        skip_ws();
        if (eof()) return unsure();
        if (t_[i_] == ']') {
            ++i_;
            return true;
        }
        if (t_[i_] == ',') {
            ++i_;
            skip_ws();
            if (!eof() && t_[i_] == ']') return unsure();
        }
        return fail_ahead("trailing characters");
    }

    bool at_end() {
        skip_ws();
        if (eof()) return true;
        return fail_ahead("trailing characters");
    }

    static constexpr int kMaxDepth = 128;

    std::string_view t_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::optional<JsonTextError> error_;
    std::vector<std::pair<std::size_t, std::size_t>> skipped_;
};

// The text with each of the values at `spans` made a plain 0 and blanks (line breaks kept): what the
// pass skipped by its form is then no fault of the whole-tree reading, and every position after it
// stays where it was.
std::string with_values_blanked(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    std::string out(text);
    for (const auto& [begin, end] : spans) {
        for (std::size_t i = begin; i < end; ++i) {
            if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
        }
        out[begin] = '0';
    }
    return out;
}

}  // namespace

void debug_fmt(std::string& out, const JsonTextError& e) {
    out += "Error(";
    debug_quoted(out, e.message);
    if (e.line && e.column) fmt::format_to(std::back_inserter(out), ", line: {}, column: {}", *e.line, *e.column);
    out += ')';
}

std::expected<DynamicConfigData, JsonTextError> read_dynamic_config(std::string_view text) {
    RecordPass pass(text);
    if (auto read = pass.run()) return std::move(*read);
    // Where the pass was not sure, the whole tree is read; what the pass skipped before that
    // point is skipped there too (it may be half a surrogate pair, which the tree refuses).
    if (pass.skipped().empty()) return detail::read_dynamic_config_by_tree(text);
    return detail::read_dynamic_config_by_tree(with_values_blanked(text, pass.skipped()));
}

std::expected<DynamicConfigData, JsonTextError> detail::read_dynamic_config_by_tree(std::string_view text) {
    auto value = lsp::parse_json(text);
    if (!value) {
        // The generic parse does not say where it stopped; a second pass over the same text does.
        // The position names the byte that could not be read, or the last one at the end of input.
        std::size_t stop = lsp::value_extent(text).end;
        std::size_t upto = stop < text.size() ? stop + 1 : text.size();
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
