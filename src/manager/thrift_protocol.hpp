#pragma once
// Thrift Binary (strict) and Compact protocol primitives.
//
// The writer appends to a byte buffer; run without a buffer it only counts, which is how the exact
// size of a message is known before anything is written (the same code path computes both, so the
// two cannot disagree). The reader works over a fully buffered message: the manager client reads a
// whole frame before decoding, so nothing here waits on a socket, and every decoder is a pure
// function of its bytes.
//
// Every read is bounds-checked. A string or collection whose announced size is negative or larger
// than the bytes left in the message fails before any memory is reserved for it: each element takes
// at least one byte on the wire, so the rest of the message bounds any honest size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tl::manager {

enum class Protocol : std::uint8_t { binary, compact };

// Thrift's type codes as they appear in Binary field headers.
enum class TType : std::uint8_t {
    stop = 0,
    bool_ = 2,
    byte = 3,
    double_ = 4,
    i16 = 6,
    i32 = 8,
    i64 = 10,
    string = 11,
    struct_ = 12,
    map = 13,
    set = 14,
    list = 15,
};

enum class MessageType : std::uint8_t { call = 1, reply = 2, exception = 3, oneway = 4 };

struct FieldHeader {
    TType type = TType::stop;
    std::int16_t id = 0;
};

// Also used for sets.
struct ListHeader {
    TType element = TType::stop;
    std::int32_t size = 0;
};

struct MapHeader {
    TType key = TType::stop;
    TType value = TType::stop;
    std::int32_t size = 0;
};

struct MessageHeader {
    std::string name;
    MessageType type = MessageType::call;
    std::int32_t seq_id = 0;
    bool operator==(const MessageHeader&) const = default;
};

// Nesting allowed while skipping a value of unknown shape; the value itself is level 1.
inline constexpr int max_skip_depth = 64;

// The protocol of a message from its first byte: 0x80 (strict Binary) or 0x00 (a Binary message
// without the version word, refused later by `read_message_begin`) or 0x82 (Compact).
[[nodiscard]] Result<Protocol> protocol_from_first_byte(std::uint8_t byte);

class Writer {
public:
    // Appends to `out`.
    Writer(Protocol protocol, std::vector<std::uint8_t>& out) : protocol_(protocol), out_(&out) {}
    // Counts only; see `size()`.
    explicit Writer(Protocol protocol) : protocol_(protocol) {}

    [[nodiscard]] Protocol protocol() const { return protocol_; }
    // Bytes written (or counted) by this writer so far.
    [[nodiscard]] std::size_t size() const { return count_; }

    void message_begin(std::string_view name, MessageType type, std::int32_t seq_id);

    // Compact encodes field ids as deltas from the previous field of the same struct, so structs
    // are bracketed.
    void struct_begin();
    void struct_end();  // writes the Stop field
    // For a bool field, the value follows with `write_bool`: Compact packs it into the header.
    void field_begin(TType type, std::int16_t id);
    void bool_field(std::int16_t id, bool value);  // field_begin, then write_bool

    void write_bool(bool value);
    void write_i8(std::int8_t value);
    void write_i16(std::int16_t value);
    void write_i32(std::int32_t value);
    void write_i64(std::int64_t value);
    void write_double(double value);
    void write_string(std::string_view value);
    void list_begin(TType element, std::int32_t size);
    void set_begin(TType element, std::int32_t size) { list_begin(element, size); }
    void map_begin(TType key, TType value, std::int32_t size);

private:
    void put(const std::uint8_t* data, std::size_t n);
    void put_byte(std::uint8_t b) { put(&b, 1); }
    void put_be(std::uint64_t value, int bytes);
    void put_varint(std::uint64_t value);
    void compact_field_header(std::uint8_t compact_type, std::int16_t id);

    Protocol protocol_;
    std::vector<std::uint8_t>* out_ = nullptr;
    std::size_t count_ = 0;
    std::int16_t last_field_id_ = 0;
    std::vector<std::int16_t> field_id_stack_;
    std::optional<std::int16_t> pending_bool_field_;
};

class Reader {
public:
    Reader(Protocol protocol, std::span<const std::uint8_t> bytes) : protocol_(protocol), bytes_(bytes) {}

    [[nodiscard]] Protocol protocol() const { return protocol_; }
    [[nodiscard]] std::size_t position() const { return pos_; }
    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

    // Binary requires the strict version word; both protocols refuse a message type outside
    // Call, Reply, Exception and Oneway.
    [[nodiscard]] Result<MessageHeader> read_message_begin();

    void struct_begin();
    void struct_end();
    // A Stop field comes back with type `stop` and id 0.
    [[nodiscard]] Result<FieldHeader> read_field_begin();

    [[nodiscard]] Result<bool> read_bool();
    [[nodiscard]] Result<std::int8_t> read_i8();
    [[nodiscard]] Result<std::int16_t> read_i16();
    [[nodiscard]] Result<std::int32_t> read_i32();
    [[nodiscard]] Result<std::int64_t> read_i64();
    [[nodiscard]] Result<double> read_double();
    [[nodiscard]] Result<std::string> read_string();
    [[nodiscard]] Result<ListHeader> read_list_begin();
    [[nodiscard]] Result<ListHeader> read_set_begin() { return read_list_begin(); }
    [[nodiscard]] Result<MapHeader> read_map_begin();

    // Reads and drops one value of `type`, nested containers and structs included.
    [[nodiscard]] Status skip(TType type) { return skip(type, 1); }
    // The same for a value whose first `levels` levels of nesting do not count against the depth
    // limit: a whole message, whose known structs stand above the values a decoder skips.
    [[nodiscard]] Status skip_beneath(TType type, int levels) { return skip(type, 1 - levels); }

    // Maps of strings that nobody reads (the `extra` maps of the service's records) are then
    // checked and passed over rather than built: a large one would cost a hash table of its
    // entries, built again each time more of an unframed reply arrives.
    void pass_over_string_maps() { pass_over_string_maps_ = true; }
    [[nodiscard]] bool passes_over_string_maps() const { return pass_over_string_maps_; }

private:
    [[nodiscard]] Status skip(TType type, int depth);
    [[nodiscard]] Result<std::span<const std::uint8_t>> take(std::size_t n);
    [[nodiscard]] Result<std::uint64_t> read_be(int bytes);
    [[nodiscard]] Result<std::uint64_t> read_varint();
    [[nodiscard]] Result<std::int32_t> read_size();
    [[nodiscard]] Status check_size(std::int64_t size);

    Protocol protocol_;
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::int16_t last_field_id_ = 0;
    std::vector<std::int16_t> field_id_stack_;
    // Compact carries a bool field's value in its header; it waits here for `read_bool`.
    std::optional<bool> pending_bool_;
    bool pass_over_string_maps_ = false;
};

}  // namespace tl::manager
