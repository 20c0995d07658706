#include "protocol/ws_frame.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tl::ws {

namespace {

bool known_opcode(unsigned op) {
    return op == 0 || op == 1 || op == 2 || op == 8 || op == 9 || op == 10;
}

bool is_control(unsigned op) { return (op & 0x8) != 0; }

}  // namespace

DecodeStatus decode_header(std::string_view data, FrameHeader& header) {
    if (data.size() < 2) return DecodeStatus::NeedMore;
    auto b0 = static_cast<unsigned char>(data[0]);
    auto b1 = static_cast<unsigned char>(data[1]);
    unsigned op = b0 & 0x0F;
    if ((b0 & 0x70) != 0 || !known_opcode(op)) return DecodeStatus::ProtocolError;
    if ((b1 & 0x80) == 0) return DecodeStatus::ProtocolError;
    bool fin = (b0 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    std::size_t at = 2;
    if (length == 126) {
        if (data.size() < at + 2) return DecodeStatus::NeedMore;
        length = (std::uint64_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]);
        // The shortest form is required.
        if (length < 126) return DecodeStatus::ProtocolError;
        at += 2;
    } else if (length == 127) {
        if (data.size() < at + 8) return DecodeStatus::NeedMore;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(data[at + i]);
        if ((length >> 63) != 0 || length <= 0xFFFF) return DecodeStatus::ProtocolError;
        at += 8;
    }
    if (is_control(op) && (!fin || length > 125)) return DecodeStatus::ProtocolError;
    if (data.size() < at + 4) return DecodeStatus::NeedMore;
    std::memcpy(header.mask, data.data() + at, 4);
    at += 4;
    header.fin = fin;
    header.opcode = static_cast<Opcode>(op);
    header.payload_length = length;
    header.header_length = at;
    return DecodeStatus::Complete;
}

void unmask(char* data, std::size_t size, const std::uint8_t mask[4], std::size_t offset) {
    std::uint8_t key[4];
    for (std::size_t i = 0; i < 4; ++i) key[i] = mask[(offset + i) & 3];
    std::size_t i = 0;
    // Eight bytes at a time; the key repeats every four, so the word is the key twice.
    std::uint64_t word_key;
    std::memcpy(&word_key, key, 4);
    std::memcpy(reinterpret_cast<char*>(&word_key) + 4, key, 4);
#if defined(__SSE2__)
    // Sixteen at a time where the processor has the registers for it: large frames are unmasked
    // as they come in, right after the read.
    const __m128i block_key = _mm_set1_epi64x(static_cast<long long>(word_key));
    for (; i + 16 <= size; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i), _mm_xor_si128(v, block_key));
    }
#endif
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        w ^= word_key;
        std::memcpy(data + i, &w, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[i & 3]);
}

std::size_t encode_header(char* h, Opcode opcode, std::size_t payload_length) {
    std::size_t n = 0;
    h[n++] = static_cast<char>(0x80 | static_cast<unsigned>(opcode));
    if (payload_length < 126) {
        h[n++] = static_cast<char>(payload_length);
    } else if (payload_length <= 0xFFFF) {
        h[n++] = static_cast<char>(126);
        h[n++] = static_cast<char>((payload_length >> 8) & 0xFF);
        h[n++] = static_cast<char>(payload_length & 0xFF);
    } else {
        h[n++] = static_cast<char>(127);
        auto len = static_cast<std::uint64_t>(payload_length);
        for (int i = 7; i >= 0; --i) h[n++] = static_cast<char>((len >> (8 * i)) & 0xFF);
    }
    return n;
}

void append_header(std::string& out, Opcode opcode, std::size_t payload_length) {
    char h[max_header_length];
    out.append(h, encode_header(h, opcode, payload_length));
}

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
    append_header(out, opcode, payload.size());
    out.append(payload);
}

void append_close(std::string& out, std::uint16_t code) {
    char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    append_frame(out, Opcode::Close, std::string_view(payload, 2));
}

}  // namespace tl::ws
