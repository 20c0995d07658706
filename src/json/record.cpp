#include "json/record.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tl::record {

std::string Context::path() const {
    if (!parent) return std::string(key);
    std::string above = parent->path();
    return above.empty() ? std::string(key) : fmt::format("{}.{}", above, key);
}

tl::Error invalid_type(const bj::value& v, std::string_view expected) {
    return tl::Error(fmt::format("invalid type: {}, expected {}", lsp::describe_json_value(v), expected));
}

tl::Error missing_field(std::string_view key) { return tl::Error(fmt::format("missing field `{}`", key)); }

tl::Error short_array(std::size_t size, std::string_view record, std::size_t count) {
    return tl::Error(fmt::format("invalid length {}, expected struct {} with {} element{}", size, record, count,
                                 count == 1 ? "" : "s"));
}

tl::Error long_array(std::size_t size, std::size_t count, LongArray text) {
    if (text == LongArray::FewerElements) {
        return tl::Error(fmt::format("invalid length {}, expected fewer elements in array", size));
    }
    return tl::Error(fmt::format("invalid length {}, expected {} element{} in sequence", size, count,
                                 count == 1 ? "" : "s"));
}

Reader::Reader(const bj::value& v, std::string_view record, std::size_t count, const Context& context)
    : record_(record), count_(count), context_(context) {
    if (const auto* o = v.if_object()) {
        object_ = o;
    } else if (const auto* a = v.if_array()) {
        array_ = a;
        if (context.form.length_first) {
            if (a->size() < count) error_ = short_array(a->size(), record, count);
            else if (a->size() > count) error_ = long_array(a->size(), count, context.form.long_array);
        }
    } else {
        error_ = invalid_type(v, fmt::format("struct {}", record));
    }
}

bool Reader::lookup(std::string_view key, const bj::value*& out) {
    if (object_) {
        // The tree keeps one of a repeated member; the parse noted that there were two.
        if (const auto* repeated = lsp::repeated_member(*object_, key)) {
            if (context_.repeated && !*context_.repeated) *context_.repeated = repeated;
            error_ = lsp::duplicate_field(key);
            return false;
        }
        out = object_->if_contains(key);
        return true;
    }
    std::size_t i = index_++;
    out = i < array_->size() ? &(*array_)[i] : nullptr;
    return true;
}

Status Reader::finish() {
    if (error_) return fail(std::move(*error_));
    if (array_ && array_->size() > count_) return fail(long_array(array_->size(), count_, context_.form.long_array));
    return {};
}

// ---- strict scalars ------------------------------------------------------------------------

Result<std::string> read_text(const bj::value& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return std::string(v.get_string());
}

Result<bool> read_bool(const bj::value& v) {
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    return v.get_bool();
}

// Integers only (a fraction or an exponent makes a double, which is refused), within range.
Result<std::int64_t> read_signed(const bj::value& v, std::int64_t min, std::int64_t max, std::string_view type) {
    if (v.is_int64()) {
        std::int64_t n = v.get_int64();
        if (n >= min && n <= max) return n;
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type));
    }
    if (v.is_uint64()) {
        std::uint64_t n = v.get_uint64();
        if (std::in_range<std::int64_t>(n) && static_cast<std::int64_t>(n) <= max) return static_cast<std::int64_t>(n);
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type));
    }
    return fail(invalid_type(v, type));
}

Result<std::uint64_t> read_unsigned(const bj::value& v, std::uint64_t max, std::string_view type) {
    if (v.is_int64()) {
        std::int64_t n = v.get_int64();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type));
    }
    if (v.is_uint64()) {
        std::uint64_t n = v.get_uint64();
        if (n <= max) return n;
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type));
    }
    return fail(invalid_type(v, type));
}

// ---- lenient scalars -----------------------------------------------------------------------

namespace {

tl::Error invalid_type_for(const bj::value& v, std::string_view expected, std::string_view key) {
    return tl::Error(fmt::format("invalid type: {}, expected {} for key `{}`", lsp::describe_json_value(v), expected, key));
}

// A double in its shortest plain decimal form, never with an exponent (1.0 gives "1", 1e23 gives
// "100000000000000000000000"). The shortest fixed form of a large whole number would be its exact
// binary value (99999999999999991611392 for 1e23): its shortest digits are padded with zeros
// instead.
std::string plain_decimal(double d) {
    char buf[400];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
    auto e = text.find('e');
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (exponent >= static_cast<int>(digits.size()) - 1) {
        std::string out = std::signbit(d) ? "-" : "";
        out += digits;
        out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
        return out;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

Result<std::string> read_text_leniently(const bj::value& v, std::string_view path) {
    switch (v.kind()) {
        case bj::kind::string: return std::string(v.get_string());
        case bj::kind::int64: return std::to_string(v.get_int64());
        case bj::kind::uint64: return std::to_string(v.get_uint64());
        case bj::kind::double_: return plain_decimal(v.get_double());
        case bj::kind::bool_: return std::string(v.get_bool() ? "true" : "false");
        default: return fail(invalid_type_for(v, "a string", path));
    }
}

Result<std::uint64_t> read_unsigned_leniently(const bj::value& v, std::string_view path, std::uint64_t max,
                                              std::string_view type) {
    auto out_of_range = [&](const std::string& shown) {
        return fail(fmt::format("invalid value: integer `{}`, expected {} for key `{}`", shown, type, path));
    };
    auto within = [&](std::uint64_t n) -> Result<std::uint64_t> {
        if (n > max) return out_of_range(std::to_string(n));
        return n;
    };
    switch (v.kind()) {
        case bj::kind::int64: {
            std::int64_t n = v.get_int64();
            if (n < 0) return out_of_range(std::to_string(n));
            return within(static_cast<std::uint64_t>(n));
        }
        case bj::kind::uint64: return within(v.get_uint64());
        case bj::kind::double_: {
            double r = std::round(v.get_double());
            if (!(r >= 0.0) || r >= 18446744073709551616.0 || r > static_cast<double>(max)) {
                return out_of_range(plain_decimal(r));
            }
            return static_cast<std::uint64_t>(r);
        }
        case bj::kind::bool_: return std::uint64_t{v.get_bool() ? 1u : 0u};
        case bj::kind::string: {
            std::string_view s = v.get_string();
            std::string lower = ascii_lower(s);
            if (lower == "true" || lower == "on" || lower == "yes") return std::uint64_t{1};
            if (lower == "false" || lower == "off" || lower == "no") return std::uint64_t{0};
            // A decimal integer with an optional sign; a negative one is out of range.
            if (s.starts_with('-')) {
                if (auto n = parse_decimal<std::int64_t>(s)) {
                    if (*n < 0) return out_of_range(std::to_string(*n));
                    return std::uint64_t{0};
                }
            } else if (auto u = parse_decimal<std::uint64_t>(s)) {
                return within(*u);
            }
            return fail(invalid_type_for(v, "an integer", path));
        }
        default: return fail(invalid_type_for(v, "an integer", path));
    }
}

Result<bool> read_bool_leniently(const bj::value& v, std::string_view path) {
    switch (v.kind()) {
        case bj::kind::bool_: return v.get_bool();
        case bj::kind::int64: return v.get_int64() != 0;
        case bj::kind::uint64: return v.get_uint64() != 0;
        case bj::kind::double_: return v.get_double() != 0.0;
        case bj::kind::string: {
            std::string lower = ascii_lower(v.get_string());
            if (lower == "1" || lower == "true" || lower == "on" || lower == "yes") return true;
            if (lower == "0" || lower == "false" || lower == "off" || lower == "no") return false;
            return fail(invalid_type_for(v, "a boolean", path));
        }
        default: return fail(invalid_type_for(v, "a boolean", path));
    }
}

}  // namespace tl::record
