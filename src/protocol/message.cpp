#include "protocol/message.hpp"

#include <array>
#include <charconv>

#include "core/debug.hpp"
#include "json/check.hpp"
#include "json/json.hpp"

namespace tl::lsp {

namespace json = boost::json;

namespace {

constexpr std::string_view no_variant = "data did not match any variant of untagged enum Message";

// Reading is done in two steps: first decide, without touching the tree, which variant the text
// is (the first that reads), then move the members out of the tree into that variant. A failed
// attempt only needs to say "no", so the checks below return bools.

bool is_version(const json::value& v) { return v.is_string() && v.get_string() == "2.0"; }

bool is_request_id(const json::value& v) { return v.is_int64() || v.is_string(); }

RequestId take_request_id(json::value& v) {
    if (v.is_int64()) return RequestId(v.get_int64());
    return RequestId(std::string(v.get_string()));
}

bool is_error_object(const json::value& v, bool bad_error_object) {
    if (v.is_array()) {
        const auto& a = v.get_array();
        return a.size() == 3 && a[0].is_int64() && a[1].is_string();
    }
    if (!v.is_object() || bad_error_object) return false;
    bool code = false, message = false;
    for (const auto& m : v.get_object()) {
        std::string_view k(m.key());
        if (k == "code") {
            if (!m.value().is_int64()) return false;
            code = true;
        } else if (k == "message") {
            if (!m.value().is_string()) return false;
            message = true;
        } else if (k != "data") {
            return false;
        }
    }
    return code && message;
}

Error take_error(json::value& v) {
    Error e;
    auto take_data = [&](json::value& d) {
        if (!d.is_null()) e.data = std::move(d);
    };
    if (v.is_array()) {
        auto& a = v.get_array();
        e.code = a[0].get_int64();
        e.message = std::string(a[1].get_string());
        take_data(a[2]);
        return e;
    }
    for (auto& m : v.get_object()) {
        std::string_view k(m.key());
        if (k == "code") {
            e.code = m.value().get_int64();
        } else if (k == "message") {
            e.message = std::string(m.value().get_string());
        } else {
            take_data(m.value());
        }
    }
    return e;
}

enum class Shape { Request, Notification, ResponseError, ResponseSuccess, None };

// Member names of each variant in declared order; the array form takes them by position.
enum Member : unsigned { Jsonrpc, Method, Params, Id, ErrorMember, ResultMember, MemberCount };

Member member_of(std::string_view k) {
    if (k == "jsonrpc") return Jsonrpc;
    if (k == "method") return Method;
    if (k == "params") return Params;
    if (k == "id") return Id;
    if (k == "error") return ErrorMember;
    if (k == "result") return ResultMember;
    return MemberCount;
}

// A short list of members in declared order.
struct Members {
    std::array<Member, 4> items{};
    std::size_t count = 0;

    [[nodiscard]] const Member* begin() const { return items.data(); }
    [[nodiscard]] const Member* end() const { return items.data() + count; }
    [[nodiscard]] std::size_t size() const { return count; }
};

struct Layout {
    Shape shape;
    Members members;    // declared order
    Member defaulted;   // read as null when missing (MemberCount: none)
};

constexpr std::array<Layout, 4> layouts = {{
    {Shape::Request, {{Jsonrpc, Method, Params, Id}, 4}, Params},
    {Shape::Notification, {{Jsonrpc, Method, Params}, 3}, Params},
    {Shape::ResponseError, {{Jsonrpc, ErrorMember, Id}, 3}, MemberCount},
    {Shape::ResponseSuccess, {{Jsonrpc, ResultMember, Id}, 3}, ResultMember},
}};

bool contains(const Members& list, Member m) {
    for (auto x : list) {
        if (x == m) return true;
    }
    return false;
}

bool member_value_fits(Member m, const json::value& v, bool bad_error_object) {
    switch (m) {
        case Jsonrpc: return is_version(v);
        case Method: return v.is_string();
        case Id: return is_request_id(v);
        case ErrorMember: return is_error_object(v, bad_error_object);
        default: return true;  // params, result: any value
    }
}

// The members found for one attempt, by name: a pointer into the tree or null when missing.
using Found = std::array<json::value*, MemberCount>;

bool fits(const Layout& layout, const Found& found, bool bad_error_object) {
    for (auto m : layout.members) {
        if (found[m] == nullptr) {
            if (layout.defaulted != m) return false;
        } else if (!member_value_fits(m, *found[m], bad_error_object)) {
            return false;
        }
    }
    return true;
}

// The text of a message and the member value in it that was left out of the tree, if any.
struct Carried {
    std::string_view text;
    const RawMember* member = nullptr;
};

Message build(Shape shape, Found& f, const Carried& carried) {
    auto take_any = [&carried](json::value* v) -> JsonSlot {
        if (v == nullptr) return json::value();
        if (carried.member) {
            const RawMember& m = *carried.member;
            return JsonSlot::from_text(std::string(carried.text.substr(m.begin, m.end - m.begin)), m.origin,
                                       m.members, m.compact);
        }
        return std::move(*v);
    };
    switch (shape) {
        case Shape::Request:
            return Request{std::string(f[Method]->get_string()), take_any(f[Params]),
                           take_request_id(*f[Id])};
        case Shape::Notification:
            return Notification{std::string(f[Method]->get_string()), take_any(f[Params])};
        case Shape::ResponseError:
            return ResponseError{take_error(*f[ErrorMember]), take_request_id(*f[Id])};
        default:
            return ResponseSuccess{take_any(f[ResultMember]), take_request_id(*f[Id])};
    }
}

Result<Message> read_object(json::object& obj, bool bad_error_object, const Carried& carried) {
    Found found{};
    for (auto& m : obj) {
        Member which = member_of(std::string_view(m.key()));
        if (which == MemberCount) return fail(std::string(no_variant));
        found[which] = &m.value();
    }
    for (const auto& layout : layouts) {
        bool only_known = true;
        for (unsigned m = 0; m < MemberCount; ++m) {
            if (found[m] != nullptr && !contains(layout.members, static_cast<Member>(m))) {
                only_known = false;
                break;
            }
        }
        if (only_known && fits(layout, found, bad_error_object)) return build(layout.shape, found, carried);
    }
    return fail(std::string(no_variant));
}

Result<Message> read_array(json::array& arr, bool bad_error_object) {
    for (const auto& layout : layouts) {
        if (arr.size() > layout.members.size()) continue;
        Found found{};
        std::size_t i = 0;
        for (auto m : layout.members) {
            if (i < arr.size()) found[m] = &arr[i];
            ++i;
        }
        if (fits(layout, found, bad_error_object)) return build(layout.shape, found, Carried{});
    }
    return fail(std::string(no_variant));
}

void write_id(std::string& out, const RequestId& id) {
    if (id.is_number()) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, id.number());
        out.append(buf, r.ptr);
    } else {
        write_json_string(out, id.string());
    }
}

void write_error(std::string& out, const Error& e) {
    out += "{\"code\":";
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, e.code);
    out.append(buf, r.ptr);
    out += ",\"message\":";
    write_json_string(out, e.message);
    if (e.data && !e.data->is_null()) {
        out += ",\"data\":";
        write_json(out, *e.data);
    }
    out += '}';
}

void raw_json_field(DebugStruct& s, std::string_view name, const JsonSlot& v) {
    std::string text;
    v.look([&text](const boost::json::value& tree) { debug_fmt(text, tree); });
    s.raw_field(name, text);
}

// A string value at [begin, end) of `text` whose content is its text (no escapes): that content.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t begin, std::size_t end) {
    std::string_view v = text.substr(begin, end - begin);
    if (v.size() < 2 || v.front() != '"' || v.find('\\') != std::string_view::npos) return std::nullopt;
    if (check::value(text, begin) != end) return std::nullopt;
    return v.substr(1, v.size() - 2);
}

// An id that the parser would surely read as a request id: a string without escapes, or an
// integer of at most 18 digits (not -0, which reads as a double).
std::optional<RequestId> plain_id(std::string_view text, std::size_t begin, std::size_t end) {
    std::string_view v = text.substr(begin, end - begin);
    if (!v.empty() && v.front() == '"') {
        auto s = plain_string(text, begin, end);
        if (!s) return std::nullopt;
        return RequestId(std::string(*s));
    }
    bool negative = !v.empty() && v.front() == '-';
    std::string_view digits = v.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    if (digits.front() == '0' && (digits.size() > 1 || negative)) return std::nullopt;
    std::int64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
    return RequestId(n);
}

// A message of the shape nearly every one has (see scan_envelope), read straight from its text:
// a request, a notification or a success response whose other members are plain ("2.0", a method
// without escapes, an integer or plain string id). The text is then checked in full, and the
// message is the one the tree would give. Anything else is left to the tree.
std::optional<Message> read_plain(std::string_view text) {
    auto found = scan_envelope(text);
    if (!found) return std::nullopt;
    std::optional<std::string_view> method;
    std::optional<RequestId> id;
    bool version = false;
    Member carried = MemberCount;
    for (std::size_t i = 0; i < found->count; ++i) {
        const EnvelopeScan::Member& m = found->members[i];
        switch (Member which = member_of(m.name)) {
            case Jsonrpc:
                if (text.substr(m.value_begin, m.value_end - m.value_begin) != "\"2.0\"") return std::nullopt;
                version = true;
                break;
            case Method:
                method = plain_string(text, m.value_begin, m.value_end);
                if (!method) return std::nullopt;
                break;
            case Id:
                id = plain_id(text, m.value_begin, m.value_end);
                if (!id) return std::nullopt;
                break;
            case Params:
            case ResultMember: carried = which; break;
            default: return std::nullopt;
        }
    }
    if (!version) return std::nullopt;
    RawMember& raw = found->carried;
    auto slot = [&] {
        return JsonSlot::from_text(std::string(text.substr(raw.begin, raw.end - raw.begin)), raw.origin,
                                   std::move(raw.members), raw.compact);
    };
    // The variants in the order the tree is tried against them.
    if (carried == Params && method) {
        if (id) return Message(Request{std::string(*method), slot(), std::move(*id)});
        return Message(Notification{std::string(*method), slot()});
    }
    if (carried == ResultMember && !method && id) return Message(ResponseSuccess{slot(), std::move(*id)});
    return std::nullopt;
}

}  // namespace

boost::json::value RequestId::to_json() const {
    if (is_number()) return json::value(number());
    return json::value(string());
}

namespace {

Result<Message> read_tree(std::string_view text, bool quick) {
    // The envelope as a tree; a params or result value only as its span of the text.
    auto parsed = parse_envelope_raw(text, quick);
    if (!parsed) return fail(std::move(parsed.error()));
    EnvelopeText& env = parsed->envelope;
    if (env.bad_top_object) return fail(std::string(no_variant));
    json::value& v = env.value;
    Carried carried{text, parsed->raw ? &*parsed->raw : nullptr};
    if (v.is_object()) return read_object(v.get_object(), env.bad_error_object, carried);
    if (v.is_array()) return read_array(v.get_array(), env.bad_error_object);
    return fail(std::string(no_variant));
}

}  // namespace

Result<Message> parse_message(std::string_view text) {
    if (auto plain = read_plain(text)) return std::move(*plain);
    return read_tree(text, true);
}

Result<Message> detail::parse_message_by_tree(std::string_view text) { return read_tree(text, false); }

std::size_t message_weight(const Message& m) {
    // The envelope's own few dozen bytes, whatever the message.
    constexpr std::size_t kEnvelope = 64;
    auto id_weight = [](const RequestId& id) {
        const auto* text = std::get_if<std::string>(&id.value);
        return text ? text->size() : 0;
    };
    return kEnvelope + std::visit(
                           [&](const auto& msg) -> std::size_t {
                               using T = std::decay_t<decltype(msg)>;
                               if constexpr (std::is_same_v<T, Request>) {
                                   return msg.method.size() + msg.params.weight() + id_weight(msg.id);
                               } else if constexpr (std::is_same_v<T, Notification>) {
                                   return msg.method.size() + msg.params.weight();
                               } else if constexpr (std::is_same_v<T, ResponseError>) {
                                   return msg.error.message.size() + (msg.error.data ? value_weight(*msg.error.data) : 0) +
                                          id_weight(msg.id);
                               } else {
                                   return msg.result.weight() + id_weight(msg.id);
                               }
                           },
                           m);
}

void serialize_message(std::string& out, const Message& m) {
    std::visit(
        [&out](const auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            // Room for a carried text and what follows it: grown only by the appends, a buffer made
            // to fit a large value would be copied once more for the few bytes of the id.
            std::size_t carried = 0;
            if constexpr (std::is_same_v<T, Request> || std::is_same_v<T, Notification>) {
                carried = msg.params.text().size() + msg.method.size();
            } else if constexpr (std::is_same_v<T, ResponseSuccess>) {
                carried = msg.result.text().size();
            }
            if (carried > 0) out.reserve(out.size() + carried + 128);
            out += "{\"jsonrpc\":\"2.0\",";
            if constexpr (std::is_same_v<T, Request> || std::is_same_v<T, Notification>) {
                out += "\"method\":";
                write_json_string(out, msg.method);
                out += ",\"params\":";
                msg.params.write(out);
            } else if constexpr (std::is_same_v<T, ResponseError>) {
                out += "\"error\":";
                write_error(out, msg.error);
            } else {
                out += "\"result\":";
                msg.result.write(out);
            }
            if constexpr (!std::is_same_v<T, Notification>) {
                out += ",\"id\":";
                write_id(out, msg.id);
            }
            out += '}';
        },
        m);
}

void debug_fmt(std::string& out, const RequestId& id) {
    if (id.is_number()) {
        debug_variant(out, "Number", id.number());
    } else {
        debug_variant(out, "String", id.string());
    }
}

void debug_fmt(std::string& out, const Error& e) {
    DebugStruct s(out, "Error");
    s.field("code", e.code).field("message", e.message);
    if (e.data) {
        std::string text = "Some(";
        debug_fmt(text, *e.data);
        text += ')';
        s.raw_field("data", text);
    } else {
        s.raw_field("data", "None");
    }
    s.finish();
}

void debug_fmt(std::string& out, const Request& r) {
    DebugStruct s(out, "Request");
    s.raw_field("jsonrpc", "Version").field("method", r.method);
    raw_json_field(s, "params", r.params);
    s.field("id", r.id);
    s.finish();
}

void debug_fmt(std::string& out, const Notification& n) {
    DebugStruct s(out, "Notification");
    s.raw_field("jsonrpc", "Version").field("method", n.method);
    raw_json_field(s, "params", n.params);
    s.finish();
}

void debug_fmt(std::string& out, const ResponseError& r) {
    DebugStruct s(out, "ResponseError");
    s.raw_field("jsonrpc", "Version").field("error", r.error).field("id", r.id);
    s.finish();
}

void debug_fmt(std::string& out, const ResponseSuccess& r) {
    DebugStruct s(out, "ResponseSuccess");
    s.raw_field("jsonrpc", "Version");
    raw_json_field(s, "result", r.result);
    s.field("id", r.id);
    s.finish();
}

void debug_fmt(std::string& out, const Message& m) {
    std::visit(
        [&out](const auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, Request>) {
                debug_variant(out, "Request", msg);
            } else if constexpr (std::is_same_v<T, Notification>) {
                debug_variant(out, "Notification", msg);
            } else if constexpr (std::is_same_v<T, ResponseError>) {
                debug_variant(out, "ResponseError", msg);
            } else {
                debug_variant(out, "ResponseSuccess", msg);
            }
        },
        m);
}

}  // namespace tl::lsp
