#pragma once
// The debug form of values as log lines show them:
//   records   Name { field: value, other: value }
//   unions    Variant(content)
//   texts     "quoted with \"escapes\""
//   optionals Some(value) / None
//   lists     [a, b]      maps {"k": v}
//
// Every type that appears in a log line gets one `debug_fmt(std::string&, const T&)` overload,
// found by argument-dependent lookup; `debug(x)` returns the text.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tl {

// Appends `s` in double quotes with backslash escapes for the quote, the backslash and control
// characters; everything else, non-ASCII included, stays as it is.
void debug_quoted(std::string& out, std::string_view s);

inline void debug_fmt(std::string& out, std::string_view s) { debug_quoted(out, s); }
inline void debug_fmt(std::string& out, const std::string& s) { debug_quoted(out, s); }
inline void debug_fmt(std::string& out, const char* s) { debug_quoted(out, s); }
inline void debug_fmt(std::string& out, bool b) { out += b ? "true" : "false"; }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void debug_fmt(std::string& out, T v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void debug_fmt(std::string& out, double v);

template <class T>
void debug_fmt(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    debug_fmt(out, *v);
    out += ')';
}

template <class T>
void debug_fmt(std::string& out, const std::vector<T>& v) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        debug_fmt(out, e);
    }
    out += ']';
}

template <class K, class V, class C, class A>
void debug_fmt(std::string& out, const std::map<K, V, C, A>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        debug_fmt(out, k);
        out += ": ";
        debug_fmt(out, v);
    }
    out += '}';
}

template <class T>
[[nodiscard]] std::string debug(const T& v) {
    std::string out;
    debug_fmt(out, v);
    return out;
}

// Writes `Name { a: .., b: .. }` (or just `Name` when the record has no fields).
class DebugStruct {
public:
    DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }

    template <class T>
    DebugStruct& field(std::string_view name, const T& value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        debug_fmt(out_, value);
        return *this;
    }
    // A field whose value text is already in debug form.
    DebugStruct& raw_field(std::string_view name, std::string_view text) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += text;
        return *this;
    }
    void finish() {
        if (!first_) out_ += " }";
    }

private:
    std::string& out_;
    bool first_ = true;
};

// Writes `Variant(content)` for a union.
template <class T>
void debug_variant(std::string& out, std::string_view variant, const T& content) {
    out += variant;
    out += '(';
    debug_fmt(out, content);
    out += ')';
}

}  // namespace tl
