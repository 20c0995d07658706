#include "manager/thrift_protocol.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace tl::manager {

namespace {

constexpr std::uint8_t compact_protocol_id = 0x82;
constexpr std::uint8_t compact_version = 1;
constexpr std::uint32_t binary_version_1 = 0x80010000u;
constexpr std::uint32_t binary_version_mask = 0xffff0000u;

// Compact type codes. A bool field carries its value as the type (1 true, 2 false); as a
// collection element type, 1 stands for bool.
enum CompactType : std::uint8_t {
    ct_stop = 0,
    ct_true = 1,
    ct_false = 2,
    ct_byte = 3,
    ct_i16 = 4,
    ct_i32 = 5,
    ct_i64 = 6,
    ct_double = 7,
    ct_binary = 8,
    ct_list = 9,
    ct_set = 10,
    ct_map = 11,
    ct_struct = 12,
};

std::uint8_t compact_type(TType t) {
    switch (t) {
        case TType::stop: return ct_stop;
        case TType::bool_: return ct_true;
        case TType::byte: return ct_byte;
        case TType::i16: return ct_i16;
        case TType::i32: return ct_i32;
        case TType::i64: return ct_i64;
        case TType::double_: return ct_double;
        case TType::string: return ct_binary;
        case TType::list: return ct_list;
        case TType::set: return ct_set;
        case TType::map: return ct_map;
        case TType::struct_: return ct_struct;
    }
    return ct_stop;
}

std::optional<TType> from_compact_type(std::uint8_t c) {
    switch (c) {
        case ct_stop: return TType::stop;
        case ct_true:
        case ct_false: return TType::bool_;
        case ct_byte: return TType::byte;
        case ct_i16: return TType::i16;
        case ct_i32: return TType::i32;
        case ct_i64: return TType::i64;
        case ct_double: return TType::double_;
        case ct_binary: return TType::string;
        case ct_list: return TType::list;
        case ct_set: return TType::set;
        case ct_map: return TType::map;
        case ct_struct: return TType::struct_;
        default: return std::nullopt;
    }
}

bool is_binary_type(std::uint8_t t) {
    switch (t) {
        case 0: case 2: case 3: case 4: case 6: case 8: case 10: case 11: case 12: case 13: case 14: case 15:
            return true;
        default:
            return false;
    }
}

std::uint64_t zigzag64(std::int64_t n) {
    return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
std::uint32_t zigzag32(std::int32_t n) {
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
std::int64_t unzigzag64(std::uint64_t n) {
    return static_cast<std::int64_t>(n >> 1) ^ -static_cast<std::int64_t>(n & 1);
}
std::int32_t unzigzag32(std::uint32_t n) {
    return static_cast<std::int32_t>(n >> 1) ^ -static_cast<std::int32_t>(n & 1);
}

std::unexpected<Error> end_of_input() { return fail("unexpected end of input"); }

}  // namespace

Result<Protocol> protocol_from_first_byte(std::uint8_t byte) {
    if (byte == 0x80 || byte == 0x00) return Protocol::binary;
    if (byte == compact_protocol_id) return Protocol::compact;
    return fail("unknown protocol, first byte: " + std::to_string(byte));
}

// ---- Writer ----

void Writer::put(const std::uint8_t* data, std::size_t n) {
    if (out_ != nullptr) out_->insert(out_->end(), data, data + n);
    count_ += n;
}

void Writer::put_be(std::uint64_t value, int bytes) {
    std::uint8_t buf[8];
    for (int i = 0; i < bytes; ++i) buf[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    put(buf, static_cast<std::size_t>(bytes));
}

void Writer::put_varint(std::uint64_t value) {
    std::uint8_t buf[10];
    std::size_t n = 0;
    while (value >= 0x80) {
        buf[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(value);
    put(buf, n);
}

void Writer::message_begin(std::string_view name, MessageType type, std::int32_t seq_id) {
    if (protocol_ == Protocol::binary) {
        put_be(binary_version_1 | static_cast<std::uint32_t>(type), 4);
        write_string(name);
        write_i32(seq_id);
    } else {
        put_byte(compact_protocol_id);
        put_byte(static_cast<std::uint8_t>(compact_version | (static_cast<std::uint8_t>(type) << 5)));
        put_varint(static_cast<std::uint32_t>(seq_id));
        write_string(name);
    }
}

void Writer::struct_begin() {
    if (protocol_ == Protocol::compact) {
        field_id_stack_.push_back(last_field_id_);
        last_field_id_ = 0;
    }
}

void Writer::struct_end() {
    put_byte(0);
    if (protocol_ == Protocol::compact && !field_id_stack_.empty()) {
        last_field_id_ = field_id_stack_.back();
        field_id_stack_.pop_back();
    }
}

void Writer::field_begin(TType type, std::int16_t id) {
    if (protocol_ == Protocol::binary) {
        put_byte(static_cast<std::uint8_t>(type));
        put_be(static_cast<std::uint16_t>(id), 2);
        return;
    }
    if (type == TType::bool_) {
        // The header carries the value, so it is written by the `write_bool` that follows.
        pending_bool_field_ = id;
        return;
    }
    compact_field_header(compact_type(type), id);
}

void Writer::compact_field_header(std::uint8_t ct, std::int16_t id) {
    int delta = id - last_field_id_;
    if (delta > 0 && delta <= 15) {
        put_byte(static_cast<std::uint8_t>((delta << 4) | ct));
    } else {
        put_byte(ct);
        put_varint(zigzag32(id));
    }
    last_field_id_ = id;
}

void Writer::bool_field(std::int16_t id, bool value) {
    field_begin(TType::bool_, id);
    write_bool(value);
}

void Writer::write_bool(bool value) {
    if (protocol_ == Protocol::binary) {
        put_byte(value ? 1 : 0);
    } else if (pending_bool_field_) {
        std::int16_t id = *pending_bool_field_;
        pending_bool_field_.reset();
        compact_field_header(value ? ct_true : ct_false, id);
    } else {
        put_byte(value ? ct_true : ct_false);
    }
}

void Writer::write_i8(std::int8_t value) { put_byte(static_cast<std::uint8_t>(value)); }

void Writer::write_i16(std::int16_t value) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint16_t>(value), 2);
    } else {
        put_varint(zigzag32(value));
    }
}

void Writer::write_i32(std::int32_t value) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint32_t>(value), 4);
    } else {
        put_varint(zigzag32(value));
    }
}

void Writer::write_i64(std::int64_t value) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint64_t>(value), 8);
    } else {
        put_varint(zigzag64(value));
    }
}

void Writer::write_double(double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    if (protocol_ == Protocol::binary) {
        put_be(bits, 8);
    } else {
        // Compact writes doubles little-endian.
        std::uint8_t buf[8];
        for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        put(buf, 8);
    }
}

void Writer::write_string(std::string_view value) {
    if (protocol_ == Protocol::binary) {
        put_be(static_cast<std::uint32_t>(value.size()), 4);
    } else {
        put_varint(static_cast<std::uint32_t>(value.size()));
    }
    put(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

void Writer::list_begin(TType element, std::int32_t size) {
    if (protocol_ == Protocol::binary) {
        put_byte(static_cast<std::uint8_t>(element));
        put_be(static_cast<std::uint32_t>(size), 4);
    } else if (size <= 14) {
        put_byte(static_cast<std::uint8_t>((size << 4) | compact_type(element)));
    } else {
        put_byte(static_cast<std::uint8_t>(0xf0 | compact_type(element)));
        put_varint(static_cast<std::uint32_t>(size));
    }
}

void Writer::map_begin(TType key, TType value, std::int32_t size) {
    if (protocol_ == Protocol::binary) {
        put_byte(static_cast<std::uint8_t>(key));
        put_byte(static_cast<std::uint8_t>(value));
        put_be(static_cast<std::uint32_t>(size), 4);
    } else if (size == 0) {
        put_byte(0);
    } else {
        put_varint(static_cast<std::uint32_t>(size));
        put_byte(static_cast<std::uint8_t>((compact_type(key) << 4) | compact_type(value)));
    }
}

// ---- Reader ----

Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
    if (n > remaining()) return end_of_input();
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
}

Result<std::uint64_t> Reader::read_be(int bytes) {
    auto s = take(static_cast<std::size_t>(bytes));
    if (!s) return std::unexpected(std::move(s.error()));
    std::uint64_t v = 0;
    for (auto b : *s) v = (v << 8) | b;
    return v;
}

Result<std::uint64_t> Reader::read_varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= bytes_.size()) return end_of_input();
        std::uint8_t b = bytes_[pos_++];
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return v;
    }
    return fail("variable-length int over 10 bytes");
}

Status Reader::check_size(std::int64_t size) {
    if (size < 0) return fail("negative size: " + std::to_string(size));
    // Every string byte and every collection element takes at least one byte of the message.
    if (static_cast<std::uint64_t>(size) > remaining()) {
        return fail("size " + std::to_string(size) + " exceeds the remaining " + std::to_string(remaining()) +
                    " bytes");
    }
    return {};
}

Result<std::int32_t> Reader::read_size() {
    std::int32_t size = 0;
    if (protocol_ == Protocol::binary) {
        auto v = read_be(4);
        if (!v) return std::unexpected(std::move(v.error()));
        size = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    } else {
        auto v = read_varint();
        if (!v) return std::unexpected(std::move(v.error()));
        size = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    }
    if (auto ok = check_size(size); !ok) return std::unexpected(std::move(ok.error()));
    return size;
}

Result<MessageHeader> Reader::read_message_begin() {
    MessageHeader h;
    std::uint8_t type = 0;
    if (protocol_ == Protocol::binary) {
        auto word = read_be(4);
        if (!word) return std::unexpected(std::move(word.error()));
        auto w = static_cast<std::uint32_t>(*word);
        if (static_cast<std::int32_t>(w) >= 0) return fail("Missing version in ReadMessageBegin");
        if ((w & binary_version_mask) != binary_version_1) return fail("Bad version in ReadMessageBegin");
        type = static_cast<std::uint8_t>(w & 0xff);
        auto name = read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        h.name = std::move(*name);
        auto seq = read_i32();
        if (!seq) return std::unexpected(std::move(seq.error()));
        h.seq_id = *seq;
    } else {
        auto id = take(2);
        if (!id) return std::unexpected(std::move(id.error()));
        if ((*id)[0] != compact_protocol_id) return fail("invalid protocol id: " + std::to_string((*id)[0]));
        std::uint8_t version = (*id)[1] & 0x1f;
        if (version != compact_version) return fail("invalid compact version: " + std::to_string(version));
        type = static_cast<std::uint8_t>(((*id)[1] >> 5) & 0x07);
        auto seq = read_varint();
        if (!seq) return std::unexpected(std::move(seq.error()));
        h.seq_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*seq));
        auto name = read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        h.name = std::move(*name);
    }
    if (type < 1 || type > 4) return fail("invalid message type: " + std::to_string(type));
    h.type = static_cast<MessageType>(type);
    return h;
}

void Reader::struct_begin() {
    if (protocol_ == Protocol::compact) {
        field_id_stack_.push_back(last_field_id_);
        last_field_id_ = 0;
    }
}

void Reader::struct_end() {
    if (protocol_ == Protocol::compact && !field_id_stack_.empty()) {
        last_field_id_ = field_id_stack_.back();
        field_id_stack_.pop_back();
    }
}

Result<FieldHeader> Reader::read_field_begin() {
    // A bool header's value belongs to that field alone, even when the field was then read as
    // something else (a union member is decoded as a struct whatever its header says).
    pending_bool_.reset();
    auto first = take(1);
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint8_t b = (*first)[0];
    if (protocol_ == Protocol::binary) {
        if (b == 0) return FieldHeader{};
        if (!is_binary_type(b)) return fail("invalid field type: " + std::to_string(b));
        auto id = read_be(2);
        if (!id) return std::unexpected(std::move(id.error()));
        return FieldHeader{static_cast<TType>(b), static_cast<std::int16_t>(static_cast<std::uint16_t>(*id))};
    }
    if (b == 0) return FieldHeader{};
    std::uint8_t ct = b & 0x0f;
    auto type = from_compact_type(ct);
    if (!type) return fail("invalid field type: " + std::to_string(ct));
    std::int16_t id = 0;
    if (std::uint8_t delta = b >> 4; delta != 0) {
        id = static_cast<std::int16_t>(last_field_id_ + delta);
    } else {
        auto v = read_i16();
        if (!v) return std::unexpected(std::move(v.error()));
        id = *v;
    }
    if (*type == TType::bool_) pending_bool_ = (ct == ct_true);
    last_field_id_ = id;
    return FieldHeader{*type, id};
}

Result<bool> Reader::read_bool() {
    if (pending_bool_) {
        bool v = *pending_bool_;
        pending_bool_.reset();
        return v;
    }
    auto b = take(1);
    if (!b) return std::unexpected(std::move(b.error()));
    if (protocol_ == Protocol::binary) return (*b)[0] != 0;
    return (*b)[0] == ct_true;
}

Result<std::int8_t> Reader::read_i8() {
    auto b = take(1);
    if (!b) return std::unexpected(std::move(b.error()));
    return static_cast<std::int8_t>((*b)[0]);
}

Result<std::int16_t> Reader::read_i16() {
    if (protocol_ == Protocol::binary) {
        auto v = read_be(2);
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
    }
    auto v = read_varint();
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::int16_t>(unzigzag32(static_cast<std::uint32_t>(*v)));
}

Result<std::int32_t> Reader::read_i32() {
    if (protocol_ == Protocol::binary) {
        auto v = read_be(4);
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    }
    auto v = read_varint();
    if (!v) return std::unexpected(std::move(v.error()));
    return unzigzag32(static_cast<std::uint32_t>(*v));
}

Result<std::int64_t> Reader::read_i64() {
    if (protocol_ == Protocol::binary) {
        auto v = read_be(8);
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<std::int64_t>(*v);
    }
    auto v = read_varint();
    if (!v) return std::unexpected(std::move(v.error()));
    return unzigzag64(*v);
}

Result<double> Reader::read_double() {
    auto s = take(8);
    if (!s) return std::unexpected(std::move(s.error()));
    std::uint64_t bits = 0;
    if (protocol_ == Protocol::binary) {
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | (*s)[static_cast<std::size_t>(i)];
    } else {
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | (*s)[static_cast<std::size_t>(i)];
    }
    return std::bit_cast<double>(bits);
}

Result<std::string> Reader::read_string() {
    auto size = read_size();
    if (!size) return std::unexpected(std::move(size.error()));
    auto s = take(static_cast<std::size_t>(*size));
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

Result<ListHeader> Reader::read_list_begin() {
    if (protocol_ == Protocol::binary) {
        auto elem = take(1);
        if (!elem) return std::unexpected(std::move(elem.error()));
        auto size = read_size();
        if (!size) return std::unexpected(std::move(size.error()));
        return ListHeader{static_cast<TType>((*elem)[0]), *size};
    }
    auto first = take(1);
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint8_t b = (*first)[0];
    auto elem = from_compact_type(b & 0x0f);
    if (!elem || *elem == TType::stop) return fail("invalid element type: " + std::to_string(b & 0x0f));
    std::int32_t size = b >> 4;
    if (size == 15) {
        auto s = read_size();
        if (!s) return std::unexpected(std::move(s.error()));
        size = *s;
    } else if (auto ok = check_size(size); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return ListHeader{*elem, size};
}

Result<MapHeader> Reader::read_map_begin() {
    if (protocol_ == Protocol::binary) {
        auto kv = take(2);
        if (!kv) return std::unexpected(std::move(kv.error()));
        auto size = read_size();
        if (!size) return std::unexpected(std::move(size.error()));
        return MapHeader{static_cast<TType>((*kv)[0]), static_cast<TType>((*kv)[1]), *size};
    }
    auto size = read_size();
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size == 0) return MapHeader{};
    auto kv = take(1);
    if (!kv) return std::unexpected(std::move(kv.error()));
    std::uint8_t b = (*kv)[0];
    auto key = from_compact_type(b >> 4);
    auto value = from_compact_type(b & 0x0f);
    if (!key || !value) return fail("invalid element type: " + std::to_string(b));
    return MapHeader{*key, *value, *size};
}

Status Reader::skip(TType type, int depth) {
    auto nested = [&]() -> Status {
        if (depth > max_skip_depth) return fail("depth limit exceeded");
        return {};
    };
    switch (type) {
        case TType::bool_: {
            auto v = read_bool();
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
        case TType::byte: {
            auto v = take(1);
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
        case TType::i16: {
            auto v = read_i16();
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
        case TType::i32: {
            auto v = read_i32();
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
        case TType::i64: {
            auto v = read_i64();
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
        case TType::double_: {
            auto v = take(8);
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
        case TType::string: {
            auto size = read_size();
            if (!size) return std::unexpected(std::move(size.error()));
            auto v = take(static_cast<std::size_t>(*size));
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
        case TType::struct_: {
            if (auto ok = nested(); !ok) return ok;
            struct_begin();
            for (;;) {
                auto h = read_field_begin();
                if (!h) return std::unexpected(std::move(h.error()));
                if (h->type == TType::stop) break;
                if (auto ok = skip(h->type, depth + 1); !ok) return ok;
            }
            struct_end();
            return {};
        }
        case TType::map: {
            if (auto ok = nested(); !ok) return ok;
            auto h = read_map_begin();
            if (!h) return std::unexpected(std::move(h.error()));
            for (std::int32_t i = 0; i < h->size; ++i) {
                if (auto ok = skip(h->key, depth + 1); !ok) return ok;
                if (auto ok = skip(h->value, depth + 1); !ok) return ok;
            }
            return {};
        }
        case TType::set:
        case TType::list: {
            if (auto ok = nested(); !ok) return ok;
            auto h = read_list_begin();
            if (!h) return std::unexpected(std::move(h.error()));
            for (std::int32_t i = 0; i < h->size; ++i) {
                if (auto ok = skip(h->element, depth + 1); !ok) return ok;
            }
            return {};
        }
        case TType::stop:
            break;
    }
    return fail("invalid field type: " + std::to_string(static_cast<int>(type)));
}

}  // namespace tl::manager
