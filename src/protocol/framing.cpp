#include "protocol/framing.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "json/check.hpp"
#include "json/json.hpp"
#include "json/scan.hpp"

namespace tl::lsp::framing {

namespace {

tl::Error body_error(tl::Error inner, std::string_view body_text) {
    return std::move(inner)
        .context(fmt::format("parsing body `{}`", body_text))
        .context("parsing LSP message");
}

Result<std::uint64_t> parse_length(std::string_view s) { return parse_decimal<std::uint64_t>(s); }

// Compares without building a lower-cased copy: it runs for every header line.
bool equals_lower(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != lower[i]) return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits the text of a valid JSON array into the texts of its elements.
std::vector<std::string_view> split_array(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 1;  // past '['
    std::size_t start = i;
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == '}' || (c == ']' && depth > 0)) {
            --depth;
        } else if (depth == 0 && (c == ',' || c == ']')) {
            std::string_view element = text.substr(start, i - start);
            while (!element.empty() && is_space(element.front())) element.remove_prefix(1);
            if (!element.empty()) out.push_back(element);
            if (c == ']') break;
            start = i + 1;
        }
    }
    return out;
}

Result<Message> read_batch(std::string& body, BatchRest& rest) {
    // The array is read in order, as a reader of a list of messages reads it: each element as a
    // message once it has been read whole, so that an element that is no message is reported ahead
    // of bad JSON (or text after the array) that comes later. The whole text is checked as JSON too
    // (syntax, nesting with the array as one level, nothing but whitespace after it): by the quick
    // check where it is sure, by the parser (which builds a tree) only where it is not.
    const std::size_t checked = check::value(body, 0);
    std::optional<Result<boost::json::value>> tree;
    if (checked == check::npos || scan::skip_ws(body, checked) != body.size()) tree.emplace(parse_json(body));
    const bool good = !tree || *tree;
    // Where reading stops: at the first fault, or behind the array when what follows it is wrong.
    const std::size_t fault = good ? body.size() : value_extent(body).end;
    // Every element is read as a message here, and all but the first are let go of again: they are
    // read once more as they are handed out.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> elements;
    std::optional<Message> first;
    for (std::string_view element : split_array(body)) {
        // Past the first fault nothing more is read.
        if (static_cast<std::size_t>(element.data() + element.size() - body.data()) > fault) break;
        auto m = parse_message(element);
        if (!m) return fail(body_error(std::move(m.error()), body));
        if (!first) first.emplace(std::move(*m));
        elements.emplace_back(static_cast<std::uint32_t>(element.data() - body.data()),
                              static_cast<std::uint32_t>(element.size()));
    }
    if (!good) return fail(body_error(std::move(tree->error()), body));
    if (!first) return fail("received an empty batch");
    // A batch of one leaves nothing to keep.
    if (elements.size() > 1) {
        rest.elements = std::move(elements);
        rest.next = 1;
        rest.text.swap(body);
    }
    return std::move(*first);
}

}  // namespace

bool is_end_of_stream(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::eof || ec == error::connection_reset || ec == error::connection_aborted ||
           ec == error::broken_pipe;
}

Status read_header_line(std::string_view line, HeaderBlock& block, bool& end) {
    end = false;
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
        return fail("malformed header, missing `\\r\\n` terminator");
    }
    line.remove_suffix(2);
    if (auto fault = check_utf8(line)) {
        return fail(tl::Error(utf8_error_text(*fault)).context("malformed header, ascii encoding is a subset of utf-8"));
    }
    if (line.empty()) {
        if (!block.content_length) return fail("missing required header content-length");
        end = true;
        return {};
    }
    auto sep = line.find(": ");
    if (sep == std::string_view::npos) {
        return fail(fmt::format("malformed header, missing value separator: {}", line));
    }
    std::string_view name = line.substr(0, sep);
    std::string_view value = line.substr(sep + 2);
    if (equals_lower(name, "content-type")) {
        if (block.has_content_type) return fail("repeated header content-type");
        block.has_content_type = true;
        return {};
    }
    if (equals_lower(name, "content-length")) {
        if (block.content_length) return fail("repeated header content-length");
        auto n = parse_length(value);
        if (!n) return fail(std::move(n.error()).context("content-length header"));
        block.content_length = *n;
        return {};
    }
    return fail(fmt::format("unknown header name: {}", name));
}

std::size_t resync_offset(std::string_view line) {
    static constexpr std::string_view names[] = {"content-length", "content-type"};
    // Backwards from the end, so that header-like text inside the bad body is passed over.
    for (std::size_t colon = line.size(); colon-- > 1;) {
        if (line[colon] != ':' || colon + 1 >= line.size() || line[colon + 1] != ' ') continue;
        for (std::string_view name : names) {
            if (colon <= name.size()) continue;
            std::size_t at = colon - name.size();
            // A header glued to the end of a bad body or of stray output, but not the tail of a
            // longer hyphenated header name ("X-Content-Length").
            if (equals_lower(line.substr(at, name.size()), name) && line[at - 1] != '-') return at;
        }
    }
    return std::string_view::npos;
}

tl::Error header_line_too_long() {
    return tl::Error(fmt::format("header line longer than {} bytes", max_header_line));
}

tl::Error body_too_long(std::uint64_t length) {
    return tl::Error(fmt::format("content-length {} exceeds the limit of {} bytes", length,
                             max_body_length));
}

Message BatchRest::take() {
    const auto [at, length] = elements[next++];
    auto m = parse_message(std::string_view(text).substr(at, length));
    // Each element was read as a message when the batch came.
    if (!m) throw std::logic_error("batch element does not read again: " + m.error().report());
    if (empty()) {
        std::string().swap(text);
        std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(elements);
        next = 0;
    }
    return std::move(*m);
}

Result<Message> read_body(std::string& body, BatchRest& rest) {
    auto bad_utf8 = [&body]() -> std::optional<Result<Message>> {
        if (auto fault = check_utf8(body)) {
            return fail(body_error(tl::Error(utf8_error_text(*fault)), lossy_utf8(body)));
        }
        return std::nullopt;
    };
    if (!body.empty() && body.front() == '[') {
        if (auto bad = bad_utf8()) return std::move(*bad);
        return read_batch(body, rest);
    }
    // A message that reads is valid UTF-8, so only a body that does not read needs the check,
    // and a body that is not UTF-8 is reported as such, whatever else is wrong with it.
    auto m = parse_message(body);
    if (m) return m;
    if (auto bad = bad_utf8()) return std::move(*bad);
    return fail(body_error(std::move(m.error()), body));
}

std::size_t format_header(char* out, std::size_t length) {
    static constexpr std::string_view prefix = "Content-Length: ";
    char* p = out;
    std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    p = std::to_chars(p, out + header_room, length).ptr;
    std::memcpy(p, "\r\n\r\n", 4);
    p += 4;
    return static_cast<std::size_t>(p - out);
}

}  // namespace tl::lsp::framing
