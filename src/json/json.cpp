#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/text.hpp"
#include "json/check.hpp"
#include "json/scan.hpp"

namespace tl::lsp {

namespace json = boost::json;

std::string_view double_text(double d, DoubleText& buf) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size() - 2, d);
    auto n = static_cast<std::size_t>(r.ptr - buf.data());
    // A double written without a point or an exponent would read back as an integer.
    if (std::string_view(buf.data(), n).find_first_of(".e") == std::string_view::npos) {
        buf[n++] = '.';
        buf[n++] = '0';
    }
    return {buf.data(), n};
}

namespace {

constexpr std::size_t max_depth = 128;

// Members a message envelope may hold at most (a request: jsonrpc, method, params, id) and an
// error object (code, message, data). More occurrences than that cannot be read as either.
constexpr std::size_t max_envelope_members = 4;
constexpr std::size_t max_error_members = 3;

// ---- repeated members ------------------------------------------------------------------------
//
// The generic tree keeps one member per name, so a record reader cannot see that a text named one
// of its fields twice. The first parse of every text builds the tree as fast as it can; when the
// tree shows that some object lost members (Boost builds each parsed object with room for exactly
// the members it was given, so a merged object has more room than members), the text is parsed a
// second time with a recorder that notes, per object, which names came more than once. The notes
// travel with the tree in its memory resource, keyed by the object's member table, so that every
// value taken out of the tree by moving it (message params, nested records) still finds them.
// Texts without repeated names pay only for one walk over the finished tree.

// One step from a container to one of its values: a member name, or an element index.
struct PathStep {
    std::string name;
    std::size_t index = 0;
    bool is_index = true;
    bool operator==(const PathStep&) const = default;
};

struct ObjectRepeats {
    std::vector<PathStep> path;  // from the root to the object
    std::vector<RepeatedMember> names;
    bool dropped = false;  // inside content that a later occurrence of a member replaced
};

// Notes, while a text is parsed, which names each object holds more than once. Linear in the
// text: hostile input may repeat names at will.
class RepeatRecorder {
public:
    RepeatRecorder(std::string_view text, const TextOrigin& origin) : text_(text), origin_(origin) {}

    std::vector<ObjectRepeats> found;

    // `path_` holds one step per open container: the name or index of the value being read in
    // it. A container's own path is therefore `path_` without its last step.
    void open(bool is_object) {
        frames_.push_back(Frame{is_object});
        path_.push_back(PathStep{});
    }

    void close() {
        Frame& f = frames_.back();
        path_.pop_back();
        if (!f.repeats.empty()) found.push_back(ObjectRepeats{path_, std::move(f.repeats)});
        frames_.pop_back();
    }

    // Every value (scalar or container start) inside an array moves the array's index on.
    void value() {
        if (frames_.empty() || frames_.back().is_object) return;
        Frame& f = frames_.back();
        path_.back() = PathStep{{}, f.next_index++, true};
    }

    // `raw` is the last part of the key as the parser gave it: inside the text when it holds no
    // escapes, which gives the position of its closing quote.
    void key(const std::string& name, json::string_view raw) {
        Frame& f = frames_.back();
        // What was noted since the previous member began lies inside that member's content.
        if (f.current) f.current->second.notes_end = found.size();
        path_.back() = PathStep{name, 0, false};
        auto [it, first] = f.members.try_emplace(name);
        Member& m = it->second;
        if (!first) {
            // The earlier content is dropped from the tree, and what was noted inside it with it.
            for (std::size_t i = m.notes_begin; i < m.notes_end; ++i) found[i].dropped = true;
            if (!m.noted) {
                m.noted = true;
                f.repeats.push_back(at_quote(name, raw));
            }
        }
        m.notes_begin = m.notes_end = found.size();
        f.current = &*it;
    }

private:
    struct Member {
        std::size_t notes_begin = 0, notes_end = 0;  // in `found`, of the latest occurrence
        bool noted = false;
    };
    struct Frame {
        bool is_object;
        std::size_t next_index = 0;
        std::unordered_map<std::string, Member> members;
        std::pair<const std::string, Member>* current = nullptr;
        std::vector<RepeatedMember> repeats;
    };

    // Keys come in text order, so the line count goes on from where the previous one stopped.
    RepeatedMember at_quote(const std::string& name, json::string_view raw) {
        RepeatedMember m{name, 0, 0};
        const char* end = raw.data() + raw.size();
        if (end >= text_.data() + scanned_ && end < text_.data() + text_.size() && *end == '"') {
            std::size_t quote = static_cast<std::size_t>(end - text_.data());
            for (;;) {
                const void* nl = std::memchr(text_.data() + scanned_, '\n', quote - scanned_);
                if (nl == nullptr) break;
                scanned_ = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
                ++line_;
                line_start_ = scanned_;
            }
            scanned_ = quote;
            m.line = line_;
            m.column = quote - line_start_ + 1;
            // A text cut out of a larger one names the positions of the larger one.
            if (origin_.shift != 0 && m.line == origin_.shift_line && quote >= origin_.shift_from) {
                m.column = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m.column) - origin_.shift);
            }
            if (m.line == 1) m.column += origin_.column - 1;
            m.line += origin_.line - 1;
        }
        return m;
    }

    std::string_view text_;
    TextOrigin origin_;
    std::size_t scanned_ = 0;     // bytes of the text looked at for line breaks
    std::size_t line_ = 1;        // the line at `scanned_`
    std::size_t line_start_ = 0;  // where that line begins
    std::vector<Frame> frames_;
    std::vector<PathStep> path_;
};

// The memory resource of a tree that holds notes: plain heap memory plus the notes, by the member
// table of each noted object (a table stays with its object when the object is moved).
//
// Boost wraps a shared resource in a counted holder of its own, and a value only shows that
// holder; a registry maps each holder to its notes, for as long as the holder lives.
class RepeatNotes final : public json::memory_resource {
public:
    explicit RepeatNotes(RepeatNotes** self) { *self = this; }
    ~RepeatNotes() override {
        std::lock_guard lock(registry_mutex());
        std::erase_if(registry(), [this](const auto& e) { return e.second == this; });
    }
    RepeatNotes(const RepeatNotes&) = delete;
    RepeatNotes& operator=(const RepeatNotes&) = delete;

    // Makes the notes reachable from the values of a tree whose memory is `holder`.
    void attach(const json::memory_resource* holder) {
        std::lock_guard lock(registry_mutex());
        registry().emplace_back(holder, this);
    }

    // The entry of `name` in the notes of `obj`'s tree, if it has notes.
    static const RepeatedMember* lookup(const json::object& obj, std::string_view name) {
        if (!obj.storage().is_shared() || obj.empty()) return nullptr;
        std::lock_guard lock(registry_mutex());
        for (const auto& [holder, notes] : registry()) {
            if (holder != obj.storage().get()) continue;
            auto it = notes->objects.find(&*obj.begin());
            if (it == notes->objects.end()) return nullptr;
            for (const auto& n : it->second) {
                if (n.name == name) return &n;
            }
            return nullptr;
        }
        return nullptr;
    }

    std::unordered_map<const void*, std::vector<RepeatedMember>> objects;

private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        ::operator delete(p, n, std::align_val_t(align));
    }
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    static std::mutex& registry_mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<const json::memory_resource*, RepeatNotes*>>& registry() {
        static std::vector<std::pair<const json::memory_resource*, RepeatNotes*>> r;
        return r;
    }
};

// True when some object of the tree was given a member name more than once.
bool lost_members(const json::value& v) {
    if (const auto* o = v.if_object()) {
        if (o->capacity() != o->size()) return true;
        for (const auto& kv : *o) {
            if (kv.value().is_structured() && lost_members(kv.value())) return true;
        }
    } else if (const auto* a = v.if_array()) {
        for (const auto& e : *a) {
            if (e.is_structured() && lost_members(e)) return true;
        }
    }
    return false;
}

const json::value* follow(const json::value& root, const std::vector<PathStep>& path) {
    const json::value* v = &root;
    for (const auto& step : path) {
        if (!step.is_index) {
            const auto* o = v->if_object();
            v = o ? o->if_contains(step.name) : nullptr;
        } else {
            const auto* a = v->if_array();
            v = a && step.index < a->size() ? &(*a)[step.index] : nullptr;
        }
        if (v == nullptr) return nullptr;
    }
    return v;
}

// Builds the generic tree on a value_stack like Boost's own parser, with two changes:
// - a number with a fraction or an exponent is converted from its text with std::from_chars, so
//   that every double reads back exactly (the library's own conversion is off by an ulp for some
//   inputs), and one beyond the double range is an error instead of an infinity;
// - "-0" reads as the double -0.0, the only way to keep its sign;
// and, when asked, it watches the member names of the envelope and of its error object, and leaves
// the value of a top-level "params" or "result" out of the tree (checked all the same), with a
// null in its place, for a caller that carries that value as text.
class TreeHandler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack st;
    bool watch_envelope = false;
    bool bad_top_object = false;
    bool bad_error_object = false;
    bool number_out_of_range = false;
    bool carry_raw = false;   // needs watch_envelope
    bool carried = false;     // a member's value was left out

    // Where the members of the envelope, and of a carried object value, stand in the text: told
    // by the positions of their names, which the parser hands over as views into the text when
    // they hold no escapes. A name that is not such a view leaves its object's positions unknown.
    struct Positions {
        std::vector<MemberAt> members;
        bool unknown = false;
    };
    static constexpr std::size_t max_indexed_members = 64;
    std::string_view text;
    Positions top_positions;
    Positions carried_positions;
    // Set on the second parse of a text whose tree lost repeated members: records them.
    RepeatRecorder* recorder = nullptr;

    TreeHandler(json::storage_ptr sp, unsigned char* temp, std::size_t size)
        : st(std::move(sp), temp, size) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        open_container(true);
        if (recorder) recorder->open(true);
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        close_container();
        if (recorder) recorder->close();
        if (keep_value()) st.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) {
        open_container(false);
        if (recorder) recorder->open(false);
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        close_container();
        if (recorder) recorder->close();
        if (keep_value()) st.push_array(n);
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (Positions* at = positions_here()) at->unknown = true;
        if (watching_keys() || recorder) key_.append(s.data(), s.size());
        if (!raw_) st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (watching_keys() || recorder) {
            key_.append(s.data(), s.size());
            if (watching_keys()) note_key();
            if (recorder) recorder->key(key_, s);
            key_.clear();
        }
        if (Positions* at = positions_here()) note_position(*at, s);
        if (!raw_) st.push_key(s);
        if (raw_next_) {
            raw_next_ = false;
            raw_ = true;
        }
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (!raw_) st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        note_value();
        if (keep_value()) st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
        note_value();
        if (!keep_value()) {
        } else if (i == 0 && starts_negative(s)) {
            st.push_double(-0.0);
        } else {
            st.push_int64(i);
        }
        number_.clear();
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        note_value();
        if (keep_value()) st.push_uint64(u);
        number_.clear();
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        note_value();
        std::string_view text(s.data(), s.size());
        if (!number_.empty()) {
            number_.append(s.data(), s.size());
            text = number_;
        }
        double exact = d;
        auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
        if (r.ec == std::errc::result_out_of_range) {
            // Beyond the double range on the large side is an error; a tiny value is zero.
            if (!std::isfinite(d)) {
                number_out_of_range = true;
                ec = json::error::exponent_overflow;
                return false;
            }
            exact = d;
        } else if (r.ec != std::errc{}) {
            exact = d;
        }
        if (keep_value()) st.push_double(exact);
        number_.clear();
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        note_value();
        if (keep_value()) st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        note_value();
        if (keep_value()) st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    bool starts_negative(json::string_view s) const {
        if (!number_.empty()) return number_.front() == '-';
        return !s.empty() && s.front() == '-';
    }

    // Whether a value just finished goes into the tree. The end of a carried member's value
    // leaves a null in its place.
    bool keep_value() {
        if (!raw_) return true;
        if (depth_ == 1) {
            raw_ = false;
            carried = true;
            st.push_null();
        }
        return false;
    }

    // The positions noted for names at the current level, if any.
    Positions* positions_here() {
        if (!carry_raw) return nullptr;
        if (depth_ == 1 && top_is_object_) return &top_positions;
        if (depth_ == 2 && raw_ && carried_is_object_) return &carried_positions;
        return nullptr;
    }

    // A member name at a watched level: where its value begins, and where the previous member's
    // value ended (before the comma ahead of this name).
    void note_position(Positions& at, json::string_view s) {
        if (at.unknown) return;
        const char* base = text.data();
        if (s.data() <= base || s.data() + s.size() >= base + text.size() ||
            at.members.size() >= max_indexed_members) {
            at.unknown = true;
            return;
        }
        std::size_t open = static_cast<std::size_t>(s.data() - base) - 1;
        std::size_t close = open + 1 + s.size();
        if (text[open] != '"' || text[close] != '"') {
            at.unknown = true;
            return;
        }
        if (!at.members.empty()) {
            std::size_t e = back_over_ws(open);
            if (e == 0 || text[e - 1] != ',') {
                at.unknown = true;
                return;
            }
            at.members.back().value_end = back_over_ws(e - 1);
        }
        std::size_t colon = scan::skip_ws(text, close + 1);
        if (colon >= text.size() || text[colon] != ':') {
            at.unknown = true;
            return;
        }
        at.members.push_back(MemberAt{open + 1, s.size(), scan::skip_ws(text, colon + 1), 0});
    }

public:
    // The end of the last member of a watched object whose closing brace is at `close`.
    bool close_positions(Positions& at, std::size_t close) const {
        if (at.unknown || close >= text.size() || text[close] != '}') return false;
        if (!at.members.empty()) at.members.back().value_end = back_over_ws(close);
        return true;
    }

private:
    std::size_t back_over_ws(std::size_t end) const {
        while (end > 0 && scan::is_ws(text[end - 1])) --end;
        return end;
    }

    // Depth 1 is the top-level container, depth 2 its children.
    bool watching_keys() const {
        return watch_envelope && (depth_ == 1 || (depth_ == 2 && in_error_object_));
    }

    void open_container(bool is_object) {
        note_value();
        ++depth_;
        if (depth_ == 1) {
            top_is_object_ = is_object;
            top_index_ = 0;
            top_keys_.count = 0;
        } else if (depth_ == 2 && watch_envelope) {
            if (raw_) carried_is_object_ = is_object;
            in_error_object_ = is_object && current_child_is_error_;
            if (in_error_object_) error_keys_.count = 0;
        }
    }
    void close_container() {
        if (depth_ == 2) in_error_object_ = false;
        --depth_;
    }

    // Called for every value (scalar or container start) to know where in the top level we are.
    void note_value() {
        if (recorder) recorder->value();
        if (depth_ == 1 && !top_is_object_) {
            current_child_is_error_ = top_index_ == 1;
            ++top_index_;
        }
    }

    void note_key() {
        if (depth_ == 1) {
            current_child_is_error_ = key_ == "error";
            bad_top_object = bad_top_object || !top_keys_.remember(key_, max_envelope_members);
            raw_next_ = carry_raw && top_is_object_ && (key_ == "params" || key_ == "result");
        } else {
            bad_error_object = bad_error_object || !error_keys_.remember(key_, max_error_members);
        }
    }

    // The member names seen so far in one watched object.
    struct KeySet {
        std::array<std::string, max_envelope_members> keys;
        std::size_t count = 0;

        // False when `key` repeats one or the object would have more members than `limit`.
        bool remember(const std::string& key, std::size_t limit) {
            if (count >= limit) return false;
            for (std::size_t i = 0; i < count; ++i) {
                if (keys[i] == key) return false;
            }
            keys[count++] = key;
            return true;
        }
    };

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    std::size_t top_index_ = 0;
    bool current_child_is_error_ = false;
    bool in_error_object_ = false;
    bool raw_next_ = false;  // the value about to begin is left out
    bool raw_ = false;       // inside a value left out
    bool carried_is_object_ = false;
    std::string key_;
    std::string number_;
    KeySet top_keys_;
    KeySet error_keys_;
};

// What a parse that carries a value found: whether a value was left out of the tree, and where
// it stands when that is known exactly.
struct Carried {
    bool left_out = false;
    std::optional<RawMember> member;
};

// The carried member of a parsed envelope, when its place in the text is known exactly.
std::optional<RawMember> carried_member(TreeHandler& h) {
    if (!h.carried || h.bad_top_object) return std::nullopt;
    const std::string_view text = h.text;
    std::size_t close = text.size();
    while (close > 0 && scan::is_ws(text[close - 1])) --close;
    if (close == 0 || !h.close_positions(h.top_positions, close - 1)) return std::nullopt;
    std::optional<RawMember> raw;
    bool params = false;
    for (const MemberAt& m : h.top_positions.members) {
        std::string_view key = text.substr(m.key_begin, m.key_size);
        if (key == "params" || key == "result") {
            raw = RawMember{m.value_begin, m.value_end, {}, std::nullopt};
            params = key == "params";
        }
    }
    if (!raw || raw->end <= raw->begin) return std::nullopt;
    // As scan_envelope: where the members stand is kept for params only.
    if (params && text[raw->begin] == '{' && h.close_positions(h.carried_positions, raw->end - 1)) {
        raw->members = std::move(h.carried_positions.members);
        for (MemberAt& m : *raw->members) {
            m.key_begin -= raw->begin;
            m.value_begin -= raw->begin;
            m.value_end -= raw->begin;
        }
    }
    return raw;
}

Error parse_error(const json::error_code& ec, const TreeHandler& h) {
    if (ec == json::error::extra_data) return Error("trailing characters");
    if (h.number_out_of_range) return Error("number out of range");
    if (ec == json::error::too_deep) return Error("recursion limit exceeded");
    if (ec == json::error::incomplete) return Error("EOF while parsing a value");
    return Error(ec.message());
}

// Scratch memory for the parser's temporary stack, kept per thread so that a large message does
// not grow (and copy) a fresh stack from a few KiB on every parse. Parsing never suspends, so a
// thread's scratch is never shared. It grows with the largest text seen, up to a cap; beyond it
// the parser falls back to the heap.
class ParseScratch {
public:
    static constexpr std::size_t initial = 16 * 1024;
    static constexpr std::size_t cap = 4 * 1024 * 1024;

    std::pair<unsigned char*, std::size_t> for_text(std::size_t text_size) {
        // Strings and numbers need about their text's size on the stack, plus room for values.
        std::size_t want = std::min(cap, std::max(initial, text_size + text_size / 2 + 4096));
        if (want > size_) {
            buffer_ = std::make_unique<unsigned char[]>(want);
            size_ = want;
        }
        return {buffer_.get(), size_};
    }

private:
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t size_ = 0;
};

// `carried`, when given, asks to leave a top-level "params" or "result" value out of the tree and
// tells where it was (left empty when it cannot tell).
Result<EnvelopeText> parse_tree(std::string_view text, bool watch_envelope, const TextOrigin& origin = {},
                                Carried* carried = nullptr, RepeatRecorder* recorder = nullptr,
                                json::storage_ptr sp = {}, bool* lost = nullptr) {
    json::parse_options opt;
    opt.max_depth = max_depth;
    thread_local ParseScratch scratch;
    auto [temp, temp_size] = scratch.for_text(text.size());
    json::basic_parser<TreeHandler> p(opt, json::storage_ptr(), temp, temp_size);
    p.handler().watch_envelope = watch_envelope;
    p.handler().recorder = recorder;
    p.handler().carry_raw = carried != nullptr;
    p.handler().text = text;
    p.handler().st.reset(sp);
    json::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = json::error::extra_data;
    if (ec) return fail(parse_error(ec, p.handler()));
    // Constructed, not assigned: assigning would copy the tree into the default memory.
    EnvelopeText out{p.handler().st.release(), p.handler().bad_top_object, p.handler().bad_error_object};
    if (carried) *carried = Carried{p.handler().carried, carried_member(p.handler())};
    if (recorder == nullptr && lost_members(out.value)) {
        if (lost) {
            *lost = true;
            return out;
        }
        // Rare: parse again, noting the repeated names, into a tree that carries the notes.
        RepeatRecorder again(text, origin);
        RepeatNotes* resource = nullptr;
        auto notes = json::make_shared_resource<RepeatNotes>(&resource);
        resource->attach(notes.get());
        auto second = parse_tree(text, watch_envelope, origin, carried, &again, std::move(notes));
        if (!second) return second;
        for (auto& r : again.found) {
            if (r.dropped) continue;
            const json::value* obj = follow(second->value, r.path);
            if (obj && obj->is_object() && !obj->get_object().empty()) {
                resource->objects.emplace(&*obj->get_object().begin(), std::move(r.names));
            }
        }
        return second;
    }
    return out;
}

// How each byte is written: 0 copied as is, 2 as \u00xx, otherwise a backslash and this letter.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 2;
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no such numbers; null is what a reader can take.
        out += "null";
        return;
    }
    DoubleText buf;
    out += double_text(d, buf);
}

template <class T>
void write_integer(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void debug_value(std::string& out, const json::value& v, bool redact_secrets);

bool is_secret_name(std::string_view name) {
    static constexpr std::string_view words[] = {"token", "auth", "cookie", "secret", "password",
                                                  "key"};
    std::string lower = ascii_lower(name);
    for (auto w : words) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

void debug_value(std::string& out, const json::value& v, bool redact_secrets) {
    switch (v.kind()) {
        case json::kind::null: out += "Null"; break;
        case json::kind::bool_: out += v.get_bool() ? "Bool(true)" : "Bool(false)"; break;
        case json::kind::int64:
            out += "Number(";
            write_integer(out, v.get_int64());
            out += ')';
            break;
        case json::kind::uint64:
            out += "Number(";
            write_integer(out, v.get_uint64());
            out += ')';
            break;
        case json::kind::double_:
            out += "Number(";
            write_double(out, v.get_double());
            out += ')';
            break;
        case json::kind::string:
            out += "String(";
            debug_quoted(out, std::string_view(v.get_string()));
            out += ')';
            break;
        case json::kind::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ", ";
                first = false;
                debug_value(out, e, redact_secrets);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += "Object {";
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) out += ", ";
                first = false;
                std::string_view key(m.key());
                debug_quoted(out, key);
                out += ": ";
                if (redact_secrets && is_secret_name(key)) {
                    out += "<redacted>";
                } else {
                    // Header objects carry the IDE's credentials: wherever one shows up in a log
                    // line, its secret members are hidden.
                    debug_value(out, m.value(), redact_secrets || key == "header" || key == "headers");
                }
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

Result<boost::json::value> parse_json(std::string_view text) {
    auto r = parse_tree(text, false);
    if (!r) return fail(std::move(r.error()));
    return std::move(r->value);
}

Result<boost::json::value> parse_json_at(std::string_view text, const TextOrigin& origin) {
    auto r = parse_tree(text, false, origin);
    if (!r) return fail(std::move(r.error()));
    return std::move(r->value);
}

Result<EnvelopeText> parse_envelope(std::string_view text) { return parse_tree(text, true); }

ValueExtent value_extent(std::string_view text, std::size_t depth_limit) {
    json::parse_options opt;
    opt.max_depth = depth_limit;
    json::stream_parser p(json::storage_ptr(), opt);
    json::error_code ec;
    std::size_t end = p.write_some(text.data(), text.size(), ec);
    return ValueExtent{end, !ec && p.done()};
}

namespace {

// Line and column of `pos` in `text`, from 1.
TextOrigin origin_of(std::string_view text, std::size_t pos) {
    std::string_view before = text.substr(0, pos);
    // Messages are mostly written on one line.
    if (before.find('\n') == std::string_view::npos) return TextOrigin{1, pos + 1, 0, 0, 0};
    std::size_t last_nl = before.rfind('\n');
    TextOrigin o;
    o.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    o.column = last_nl == std::string_view::npos ? pos + 1 : pos - last_nl;
    return o;
}

}  // namespace

static_assert(std::tuple_size_v<decltype(EnvelopeScan::members)> == max_envelope_members);

std::optional<EnvelopeScan> scan_envelope(std::string_view text) {
    std::size_t pos = scan::skip_ws(text, 0);
    if (pos >= text.size() || text[pos] != '{') return std::nullopt;
    pos = scan::skip_ws(text, pos + 1);
    EnvelopeScan out;
    bool carried = false;
    for (;;) {
        bool escaped = false;
        std::size_t key_end = scan::skip_string(text, pos, &escaped);
        if (key_end == scan::npos || escaped || out.count == out.members.size()) return std::nullopt;
        std::string_view key = text.substr(pos + 1, key_end - pos - 2);
        for (std::size_t i = 0; i < out.count; ++i) {
            if (out.members[i].name == key) return std::nullopt;
        }
        pos = scan::skip_ws(text, key_end);
        if (pos >= text.size() || text[pos] != ':') return std::nullopt;
        std::size_t begin = scan::skip_ws(text, pos + 1);
        std::size_t end = scan::npos;
        if (key == "params" || key == "result") {
            if (carried) return std::nullopt;
            carried = true;
            // Where the members stand is noted only for params: a result is never rewritten from
            // its text, and the noting would cost it an allocation.
            std::optional<std::vector<MemberAt>> members;
            bool compact = false;
            end = check::value(text, begin, key == "params" ? &members : nullptr, &compact);
            if (end == scan::npos) return std::nullopt;
            if (members) {
                for (MemberAt& m : *members) {
                    m.key_begin -= begin;
                    m.value_begin -= begin;
                    m.value_end -= begin;
                }
            }
            out.carried = RawMember{begin, end, {}, std::move(members), compact};
        } else {
            end = scan::skip_value(text, begin);
            if (end == scan::npos) return std::nullopt;
        }
        out.members[out.count++] = EnvelopeScan::Member{key, begin, end};
        pos = scan::skip_ws(text, end);
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == '}') break;
        if (text[pos] != ',') return std::nullopt;
        pos = scan::skip_ws(text, pos + 1);
    }
    if (!carried || scan::skip_ws(text, pos + 1) != text.size()) return std::nullopt;
    out.carried.origin = origin_of(text, out.carried.begin);
    return out;
}

namespace {

// parse_envelope_raw for a text that scan_envelope took: the parser builds the envelope from the
// rest of the text with a null in the place of the carried value, which is the tree the whole
// parse would give. On any doubt (the parser refuses the rest, a member of the rest was repeated)
// the whole parse decides.
std::optional<RawEnvelope> parse_envelope_quickly(std::string_view text) {
    auto found = scan_envelope(text);
    if (!found) return std::nullopt;
    RawMember& raw = found->carried;
    // The envelope without the carried value. Kept per thread: parsing never suspends.
    thread_local std::string rest;
    rest.assign(text.substr(0, raw.begin));
    rest += "null";
    rest += text.substr(raw.end);
    bool lost = false;
    auto parsed = parse_tree(rest, true, {}, nullptr, nullptr, {}, &lost);
    if (rest.capacity() > 64 * 1024) std::string().swap(rest);
    if (!parsed || lost) return std::nullopt;
    return RawEnvelope{std::move(*parsed), std::move(raw)};
}

}  // namespace

Result<RawEnvelope> parse_envelope_raw(std::string_view text, bool quick) {
    if (quick) {
        if (auto found = parse_envelope_quickly(text)) return std::move(*found);
    }
    Carried carried;
    auto parsed = parse_tree(text, true, {}, &carried);
    if (!parsed) return fail(std::move(parsed.error()));
    std::optional<RawMember>& raw = carried.member;
    if (!raw) {
        if (!carried.left_out) return RawEnvelope{std::move(*parsed), std::nullopt};
        // The place of what was left out is in doubt (a name written with escapes, a repeated
        // member): the whole tree, as always.
        auto whole = parse_envelope(text);
        if (!whole) return fail(std::move(whole.error()));
        return RawEnvelope{std::move(*whole), std::nullopt};
    }
    raw->origin = origin_of(text, raw->begin);
    bool compact = false;
    raw->compact = check::value(text, raw->begin, nullptr, &compact) == raw->end && compact;
    return RawEnvelope{std::move(*parsed), std::move(raw)};
}

const RepeatedMember* repeated_member(const json::object& obj, std::string_view name) {
    return RepeatNotes::lookup(obj, name);
}

tl::Error duplicate_field(std::string_view name) { return tl::Error(fmt::format("duplicate field `{}`", name)); }

namespace {

// True when one of the eight bytes of `w` must be escaped: below 0x20, a quote or a backslash.
inline bool has_special_byte(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t quote = (q - ones) & ~q & high;
    std::uint64_t b = w ^ (ones * '\\');
    std::uint64_t backslash = (b - ones) & ~b & high;
    return (below_space | quote | backslash) != 0;
}

// Extra output bytes that escaping `s` needs.
std::size_t escape_extra(const char* p, const char* end) {
    std::size_t extra = 0;
    while (p != end) {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (!has_special_byte(w)) {
                p += 8;
                continue;
            }
        }
        // Bytes one at a time up to the next aligned block of eight.
        const char* stop = end - p >= 8 ? p + 8 : end;
        for (; p != stop; ++p) {
            char e = escape_table[static_cast<unsigned char>(*p)];
            extra += e == 0 ? 0 : e == 2 ? 5 : 1;
        }
    }
    return extra;
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const char* const begin = s.data();
    const char* const end = begin + s.size();
    // First pass: the exact length, so that the text is written in place in one go.
    std::size_t extra = escape_extra(begin, end);
    std::size_t old = out.size();
    // The size given back is the one written: libstdc++ 12 may hand the callback a larger `n`
    // than was asked for.
    out.resize_and_overwrite(old + s.size() + extra + 2, [&](char* buf, std::size_t) {
        char* d = buf + old;
        *d++ = '"';
        const char* p = begin;
        if (extra == 0) {
            std::memcpy(d, p, s.size());
            d += s.size();
            p = end;
        }
        while (p != end) {
            if (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (!has_special_byte(w)) {
                    std::memcpy(d, &w, 8);
                    d += 8;
                    p += 8;
                    continue;
                }
            }
            const char* stop = end - p >= 8 ? p + 8 : end;
            for (; p != stop; ++p) {
                char e = escape_table[static_cast<unsigned char>(*p)];
                if (e == 0) {
                    *d++ = *p;
                } else if (e == 2) {
                    unsigned c = static_cast<unsigned char>(*p);
                    d[0] = '\\';
                    d[1] = 'u';
                    d[2] = '0';
                    d[3] = '0';
                    d[4] = hex[c >> 4];
                    d[5] = hex[c & 0xf];
                    d += 6;
                } else {
                    d[0] = '\\';
                    d[1] = e;
                    d += 2;
                }
            }
        }
        *d++ = '"';
        return static_cast<std::size_t>(d - buf);
    });
}

void write_json(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case json::kind::int64: write_integer(out, v.get_int64()); break;
        case json::kind::uint64: write_integer(out, v.get_uint64()); break;
        case json::kind::double_: write_double(out, v.get_double()); break;
        case json::kind::string: write_json_string(out, std::string_view(v.get_string())); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                write_json(out, e);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first) out += ',';
                first = false;
                write_json_string(out, std::string_view(m.key()));
                out += ':';
                write_json(out, m.value());
            }
            out += '}';
            break;
        }
    }
}

std::string to_json_text(const boost::json::value& v) {
    std::string out;
    write_json(out, v);
    return out;
}

void debug_fmt(std::string& out, const boost::json::value& v) { debug_value(out, v, false); }

void debug_fmt(std::string& out, const JsonDebug& j) { debug_value(out, j.value, false); }

void debug_fmt_header(std::string& out, const boost::json::value& header) {
    debug_value(out, header, true);
}

std::string describe_json_value(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case json::kind::double_: {
            std::string text;
            tl::debug_fmt(text, v.get_double());
            return fmt::format("floating point `{}`", text);
        }
        case json::kind::string: {
            std::string text;
            debug_quoted(text, std::string_view(v.get_string()));
            return "string " + text;
        }
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}


}  // namespace tl::lsp
