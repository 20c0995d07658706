#pragma once
// Records as JSON: each record type lists its fields once, in a `map_fields` function found by
// argument-dependent lookup, and that one list drives reading, writing and the debug form:
//
//     template <class R, class V> requires record::of<R, WorkspaceFolder>
//     void map_fields(R& f, V& v) {
//         v("uri", "uri", f.uri, record::text);
//         v("name", "name", f.name, record::text);
//     }
//     constexpr std::string_view record_name(const WorkspaceFolder&) { return "WorkspaceFolder"; }
//
// A field is (wire key, debug name, member, codec[, flags]). A `std::optional` member is optional
// (missing or null reads as absent); any other member is required unless flagged `defaulted`.
//
// A record reads from an object by member name (other members skipped) or from an array holding
// the members in listed order. The first violation fails the whole record: "missing field `x`",
// "duplicate field `x`" (a member the parsed text gave twice), "invalid length ...", or the
// codec's own error. Codecs are strict (the JSON type must match) or lenient (the configuration
// documents' scalar conversions, with the key path in their errors).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/debug.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace tl::record {

namespace bj = boost::json;

// R is the record type T, const or not (one field list serves reading and writing).
template <class R, class T>
concept of = std::same_as<std::remove_const_t<R>, T>;

// How a family of records treats its array form.
enum class LongArray {
    FewerElements,    // "invalid length 9, expected fewer elements in array", after the members
    CountInSequence,  // "invalid length 3, expected 2 elements in sequence", before them
};
struct Form {
    // Whether the array length is checked before any member is read; otherwise a short array
    // fails at the first member it lacks and a long one after the last member.
    bool length_first = false;
    LongArray long_array = LongArray::FewerElements;
};
// The LSP records.
inline constexpr Form protocol_form{false, LongArray::FewerElements};
// The configuration documents and the manager's configuration records.
inline constexpr Form document_form{true, LongArray::CountInSequence};

// Field flags.
enum Flags : unsigned {
    none = 0,
    omit_when_absent = 1,  // an absent optional is left out when writing (else written as null)
    defaulted = 2,         // a missing member reads as the default; an empty one is not written
};

// What reading passes down from a record to its members.
struct Context {
    Form form;
    // Where the first member given twice is noted, for callers that report its position.
    const lsp::RepeatedMember** repeated = nullptr;
    const Context* parent = nullptr;
    std::string_view key;  // the member's key in its parent record ("" at the top)

    // The dotted key path of the value ("" at the top), for errors that name it.
    [[nodiscard]] std::string path() const;
    [[nodiscard]] Context child(std::string_view member) const { return Context{form, repeated, this, member}; }
};

// ---- error texts ---------------------------------------------------------------------------

tl::Error invalid_type(const bj::value& v, std::string_view expected);
tl::Error missing_field(std::string_view key);
tl::Error short_array(std::size_t size, std::string_view record, std::size_t count);
tl::Error long_array(std::size_t size, std::size_t count, LongArray text);

// ---- scalars -------------------------------------------------------------------------------

// Strict: the JSON type must match; integers must be integers within the type's range.
Result<std::string> read_text(const bj::value& v);
Result<bool> read_bool(const bj::value& v);
Result<std::int64_t> read_signed(const bj::value& v, std::int64_t min, std::int64_t max, std::string_view type);
Result<std::uint64_t> read_unsigned(const bj::value& v, std::uint64_t max, std::string_view type);

// Lenient, with " for key `path`" in errors: a text from any scalar (numbers in plain decimal),
// an unsigned integer from integers, rounded floats, flags (1/0), switch words and decimal texts,
// a flag from numbers (non-zero), flags and switch words ("1", "true", "on", "yes" and their
// opposites, any case).
Result<std::string> read_text_leniently(const bj::value& v, std::string_view path);
Result<std::uint64_t> read_unsigned_leniently(const bj::value& v, std::string_view path, std::uint64_t max,
                                              std::string_view type);
Result<bool> read_bool_leniently(const bj::value& v, std::string_view path);

// ---- codecs --------------------------------------------------------------------------------
//
// A codec reads a member (`read(value, context)`), writes it (`write(member)`), and may give its
// debug form (`debug(out, member)`); without one the member's own debug form is used.

struct Text {
    static Result<std::string> read(const bj::value& v, const Context&) { return read_text(v); }
    static bj::value write(const std::string& s) { return bj::value(bj::string_view(s)); }
};
struct Bool {
    static Result<bool> read(const bj::value& v, const Context&) { return read_bool(v); }
    static bj::value write(bool b) { return b; }
};
template <std::integral T>
struct Int {
    static constexpr std::string_view name() {
        if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        else return "i64";
    }
    static Result<T> read(const bj::value& v, const Context&) {
        if constexpr (std::is_signed_v<T>) {
            auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name());
            if (!r) return fail(std::move(r.error()));
            return static_cast<T>(*r);
        } else {
            auto r = read_unsigned(v, std::numeric_limits<T>::max(), name());
            if (!r) return fail(std::move(r.error()));
            return static_cast<T>(*r);
        }
    }
    static bj::value write(T n) { return bj::value(n); }
};
// Any JSON value, kept as it is.
struct AnyJson {
    static Result<bj::value> read(const bj::value& v, const Context&) { return v; }
    static bj::value write(const bj::value& v) { return v; }
    static void debug(std::string& out, const bj::value& v) { lsp::debug_fmt(out, v); }
};

struct LenientText {
    static Result<std::string> read(const bj::value& v, const Context& c) { return read_text_leniently(v, c.path()); }
};
struct LenientBool {
    static Result<bool> read(const bj::value& v, const Context& c) { return read_bool_leniently(v, c.path()); }
};
template <std::unsigned_integral T>
struct LenientUnsigned {
    static Result<T> read(const bj::value& v, const Context& c) {
        auto r = read_unsigned_leniently(v, c.path(), std::numeric_limits<T>::max(), Int<T>::name());
        if (!r) return fail(std::move(r.error()));
        return static_cast<T>(*r);
    }
};

template <class T>
struct Nested;
template <class Codec>
struct List;

inline constexpr Text text{};
inline constexpr Bool boolean{};
template <std::integral T>
inline constexpr Int<T> integer{};
inline constexpr AnyJson any_json{};
inline constexpr LenientText lenient_text{};
inline constexpr LenientBool lenient_bool{};
template <std::unsigned_integral T>
inline constexpr LenientUnsigned<T> lenient_unsigned{};
template <class T>
inline constexpr Nested<T> nested{};
template <class Codec>
inline constexpr List<Codec> list_of{};

// ---- the visitors --------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Counts the fields of a record.
struct Counter {
    std::size_t count = 0;
    template <class M, class Codec>
    void operator()(std::string_view, std::string_view, const M&, const Codec&, unsigned = none) {
        ++count;
    }
};

}  // namespace detail

template <class T>
std::size_t field_count() {
    static const std::size_t n = [] {
        const T sample{};
        detail::Counter c;
        map_fields(sample, c);
        return c.count;
    }();
    return n;
}

// Reads the fields of one record; the first failure sticks and later fields are skipped.
class Reader {
public:
    Reader(const bj::value& v, std::string_view record, std::size_t count, const Context& context);

    template <class M, class Codec>
    void operator()(std::string_view key, std::string_view, M& member, const Codec&, unsigned flags = none) {
        if (error_) return;
        const bj::value* v = nullptr;
        if (!lookup(key, v)) return;
        if constexpr (detail::is_optional<M>::value) {
            if (v == nullptr && array_ && !(flags & defaulted)) {
                error_ = short_array(array_->size(), record_, count_);
                return;
            }
            if (v == nullptr || v->is_null()) {
                member.reset();
                return;
            }
            assign(member, Codec::read(*v, context_.child(key)));
        } else {
            if (v == nullptr) {
                if (flags & defaulted) {
                    member = M{};
                } else if (array_) {
                    error_ = short_array(array_->size(), record_, count_);
                } else {
                    error_ = missing_field(key);
                }
                return;
            }
            assign(member, Codec::read(*v, context_.child(key)));
        }
    }

    [[nodiscard]] Status finish();

private:
    // The member of `key` (null when there is none); false when reading must stop.
    bool lookup(std::string_view key, const bj::value*& out);

    template <class M, class R>
    void assign(M& member, R&& r) {
        if (!r) {
            error_ = std::move(r.error());
            return;
        }
        member = std::move(*r);
    }

    const bj::object* object_ = nullptr;
    const bj::array* array_ = nullptr;
    std::string_view record_;
    std::size_t count_;
    std::size_t index_ = 0;
    const Context& context_;
    std::optional<tl::Error> error_;
};

// Writes the fields of one record into an object, in listed order.
class Writer {
public:
    explicit Writer(std::size_t count) { object_.reserve(count); }

    template <class M, class Codec>
    void operator()(std::string_view key, std::string_view, const M& member, const Codec&, unsigned flags = none) {
        if constexpr (detail::is_optional<M>::value) {
            if (!member) {
                if (!(flags & omit_when_absent)) object_.emplace(key, nullptr);
                return;
            }
            object_.emplace(key, Codec::write(*member));
        } else {
            if constexpr (requires { member.empty(); }) {
                if ((flags & defaulted) && member.empty()) return;
            }
            object_.emplace(key, Codec::write(member));
        }
    }

    bj::object take() && { return std::move(object_); }

private:
    bj::object object_;
};

// Writes `Name { field: .., .. }`.
class Debugger {
public:
    Debugger(std::string& out, std::string_view record) : s_(out, record) {}

    template <class M, class Codec>
    void operator()(std::string_view, std::string_view name, const M& member, const Codec&, unsigned = none) {
        if constexpr (requires(std::string& o) { Codec::debug(o, member); }) {
            std::string t;
            Codec::debug(t, member);
            s_.raw_field(name, t);
        } else if constexpr (detail::is_optional<M>::value &&
                             requires(std::string& o) { Codec::debug(o, *member); }) {
            if (!member) {
                s_.raw_field(name, "None");
                return;
            }
            std::string t = "Some(";
            Codec::debug(t, *member);
            t += ')';
            s_.raw_field(name, t);
        } else {
            s_.field(name, member);
        }
    }

    void finish() { s_.finish(); }

private:
    DebugStruct s_;
};

// ---- whole records -------------------------------------------------------------------------

template <class T>
Result<T> read(const bj::value& v, const Context& context) {
    T out{};
    Reader r(v, record_name(out), field_count<T>(), context);
    map_fields(out, r);
    if (auto s = r.finish(); !s) return fail(std::move(s.error()));
    return out;
}

template <class T>
Result<T> read(const bj::value& v, Form form, const lsp::RepeatedMember** repeated = nullptr) {
    Context context{form, repeated};
    if (repeated) *repeated = nullptr;
    return read<T>(v, context);
}

template <class T>
bj::value write(const T& record) {
    Writer w(field_count<T>());
    map_fields(record, w);
    return std::move(w).take();
}

template <class T>
void debug(std::string& out, const T& record) {
    Debugger d(out, record_name(record));
    map_fields(record, d);
    d.finish();
}

template <class T>
struct Nested {
    static Result<T> read(const bj::value& v, const Context& c) { return record::read<T>(v, c); }
    static bj::value write(const T& r) { return record::write(r); }
};

template <class Codec>
struct List {
    template <class T>
    static bj::value write(const std::vector<T>& items) {
        bj::array a;
        a.reserve(items.size());
        for (const auto& e : items) a.push_back(Codec::write(e));
        return a;
    }
    static auto read(const bj::value& v, const Context& c)
        -> Result<std::vector<typename decltype(Codec::read(v, c))::value_type>> {
        using T = typename decltype(Codec::read(v, c))::value_type;
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.get_array().size());
        for (const auto& e : v.get_array()) {
            auto r = Codec::read(e, c);
            if (!r) return fail(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

}  // namespace tl::record
