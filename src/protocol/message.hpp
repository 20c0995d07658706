#pragma once
// JSON-RPC 2.0 messages: the four shapes a message takes on the wire, read from one JSON text and
// written back in compact form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "json/slot.hpp"

namespace tl::lsp {

// A request id: a signed 64-bit number or a string.
struct RequestId {
    std::variant<std::int64_t, std::string> value;

    RequestId() : value(std::int64_t{0}) {}
    RequestId(std::int64_t n) : value(n) {}            // NOLINT(implicit)
    RequestId(std::string s) : value(std::move(s)) {}  // NOLINT(implicit)
    // Literals only, so that RequestId(0) stays a number.
    template <std::size_t N>
    RequestId(const char (&s)[N]) : value(std::string(s, N - 1)) {}  // NOLINT(implicit)

    [[nodiscard]] bool is_number() const { return value.index() == 0; }
    [[nodiscard]] bool is_string() const { return value.index() == 1; }
    [[nodiscard]] std::int64_t number() const { return std::get<0>(value); }
    [[nodiscard]] const std::string& string() const { return std::get<1>(value); }
    // The id as JSON (number or string).
    [[nodiscard]] boost::json::value to_json() const;

    friend bool operator==(const RequestId&, const RequestId&) = default;
};

struct Error {
    std::int64_t code = 0;
    std::string message;
    std::optional<boost::json::value> data;
};

// `params` and `result` are carried as the text they arrived in until somebody reads them
// (`get()`) or changes them (`edit()`); what nobody changed is written back as it came when that
// text is the compact form already, and from the tree otherwise.
struct Request {
    std::string method;
    JsonSlot params;
    RequestId id;
};

struct Notification {
    std::string method;
    JsonSlot params;
};

struct ResponseError {
    Error error;
    RequestId id;
};

struct ResponseSuccess {
    JsonSlot result;
    RequestId id;
};

using Message = std::variant<Request, Notification, ResponseError, ResponseSuccess>;

Result<Message> parse_message(std::string_view text);
namespace detail {
// parse_message through the parser's tree alone, without the direct reads of common messages:
// the tests hold the two against each other.
Result<Message> parse_message_by_tree(std::string_view text);
}  // namespace detail
// Appends the compact JSON text of `m`; every message has one.
void serialize_message(std::string& out, const Message& m);
// About how many bytes `m` holds (see value_weight): what the queues of messages are bounded by.
std::size_t message_weight(const Message& m);

// Debug forms, e.g.
// Request(Request { jsonrpc: Version, method: "initialize", params: ..., id: Number(1) })
void debug_fmt(std::string& out, const RequestId&);
void debug_fmt(std::string& out, const Error&);
void debug_fmt(std::string& out, const Request&);
void debug_fmt(std::string& out, const Notification&);
void debug_fmt(std::string& out, const ResponseError&);
void debug_fmt(std::string& out, const ResponseSuccess&);
void debug_fmt(std::string& out, const Message&);

}  // namespace tl::lsp
