#include "json/slot.hpp"

#include <algorithm>
#include <stdexcept>

namespace tl::lsp {

JsonSlot JsonSlot::from_text(std::string text, const TextOrigin& origin,
                             std::optional<std::vector<MemberAt>> members, bool compact) {
    JsonSlot s;
    s.text_ = std::move(text);
    s.origin_ = origin;
    s.members_ = std::move(members);
    s.has_text_ = true;
    s.compact_ = compact;
    s.tree_.reset();
    return s;
}

JsonSlot::JsonSlot(const JsonSlot& other)
    : text_(other.text_),
      origin_(other.origin_),
      members_(other.members_),
      has_text_(other.has_text_),
      compact_(other.compact_) {
    if (has_text_) {
        tree_.reset();
    } else {
        tree_.emplace(*other.tree_);
    }
}

JsonSlot& JsonSlot::operator=(JsonSlot&& other) noexcept {
    if (this != &other) {
        text_ = std::move(other.text_);
        origin_ = other.origin_;
        members_ = std::move(other.members_);
        has_text_ = other.has_text_;
        compact_ = other.compact_;
        tree_.reset();
        if (other.tree_) tree_.emplace(std::move(*other.tree_));
    }
    return *this;
}

JsonSlot& JsonSlot::operator=(const JsonSlot& other) {
    if (this != &other) {
        JsonSlot copy(other);
        *this = std::move(copy);
    }
    return *this;
}

boost::json::value JsonSlot::read_text() const {
    auto v = parse_json_at(text_, origin_);
    // The text was checked by the same parser when the message was read.
    if (!v) throw std::logic_error("carried JSON text does not parse: " + v.error().report());
    return std::move(*v);
}

const boost::json::value& JsonSlot::get() const {
    if (!tree_) tree_.emplace(read_text());
    return *tree_;
}

boost::json::value& JsonSlot::edit() {
    (void)get();
    if (has_text_) {
        has_text_ = false;
        std::string().swap(text_);
        members_.reset();
    }
    return *tree_;
}

bool JsonSlot::splice(std::size_t at, std::size_t len, std::string_view with) {
    if (!has_text_ || origin_.shift != 0 || at + len > text_.size()) return false;
    // The line of the change, counted in the text before it.
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    text_.replace(at, len, with);
    members_.reset();
    std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(with.size()) - static_cast<std::ptrdiff_t>(len);
    if (shift != 0) {
        origin_.shift_line = line;
        origin_.shift_from = at + with.size();
        origin_.shift = shift;
    }
    // A tree read before the change no longer matches the text.
    tree_.reset();
    return true;
}

std::size_t value_weight(const boost::json::value& v) {
    // What a part of a tree takes in memory, about: a value is 16 bytes, a member of an object
    // takes its key's and value's room besides, and containers keep room to grow. Counted low, a
    // tree of many small parts (an array of numbers) would weigh a fraction of what it holds.
    constexpr std::size_t kPart = 32;
    switch (v.kind()) {
        case boost::json::kind::string:
            return kPart + v.get_string().size();
        case boost::json::kind::array: {
            std::size_t sum = kPart;
            for (const auto& item : v.get_array()) sum += value_weight(item);
            return sum;
        }
        case boost::json::kind::object: {
            std::size_t sum = kPart;
            for (const auto& member : v.get_object()) sum += member.key().size() + value_weight(member.value());
            return sum;
        }
        default:
            return kPart;
    }
}

std::size_t JsonSlot::weight() const {
    if (!has_text_) return value_weight(*tree_);
    // A tree read for a look is held besides the text.
    return text_.size() + (tree_ ? value_weight(*tree_) : 0);
}

void JsonSlot::write(std::string& out) const {
    if (has_text_ && compact_) {
        out += text_;
    } else {
        write_json(out, get());
    }
}

}  // namespace tl::lsp
