// The WebSocket frame header decoder over arbitrary bytes. A header it accepts is exactly the one
// the encoder writes for those fields (plus the client's mask), so no length in a longer form than
// needed and no reserved bit gets through; every cut before its end asks for more; control frames
// are final and short. The input is copied into a buffer of its exact size, so that a read past its
// end is caught by the address sanitizer. The bytes after the header are unmasked and compared with
// a plain byte-wise XOR.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/ws_frame.hpp"

namespace {

using tl::ws::DecodeStatus;
using tl::ws::FrameHeader;

bool same(const FrameHeader& a, const FrameHeader& b) {
    return a.fin == b.fin && a.opcode == b.opcode && a.payload_length == b.payload_length &&
           a.header_length == b.header_length && std::memcmp(a.mask, b.mask, 4) == 0;
}

void check_complete(std::string_view data, const FrameHeader& h) {
    std::string input(data);
    TL_FUZZ_CHECK(h.header_length <= data.size(), input);
    auto op = static_cast<unsigned>(h.opcode);
    if (op >= 8) TL_FUZZ_CHECK(h.fin && h.payload_length <= 125, input);

    // The encoder's form of these fields, with the fin bit as decoded and the mask added.
    char encoded[tl::ws::max_header_length];
    std::size_t n = tl::ws::encode_header(encoded, h.opcode, static_cast<std::size_t>(h.payload_length));
    std::string expected(encoded, n);
    if (!h.fin) expected[0] = static_cast<char>(expected[0] & 0x7F);
    expected[1] = static_cast<char>(expected[1] | 0x80);
    expected.append(reinterpret_cast<const char*>(h.mask), 4);
    TL_FUZZ_CHECK(expected == data.substr(0, h.header_length), input);

    FrameHeader again;
    TL_FUZZ_CHECK(tl::ws::decode_header(data.substr(0, h.header_length), again) == DecodeStatus::Complete, input);
    TL_FUZZ_CHECK(same(again, h), input);
    for (std::size_t cut = 0; cut < h.header_length; ++cut) {
        FrameHeader partial;
        TL_FUZZ_CHECK(tl::ws::decode_header(data.substr(0, cut), partial) == DecodeStatus::NeedMore, input);
    }
}

void check_unmask(const char* payload, std::size_t size, const std::uint8_t mask[4], std::size_t offset) {
    auto copy = std::make_unique<char[]>(size + 1);
    std::memcpy(copy.get(), payload, size);
    tl::ws::unmask(copy.get(), size, mask, offset);
    for (std::size_t i = 0; i < size; ++i) {
        auto want = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[(offset + i) & 3]);
        TL_FUZZ_CHECK(copy[i] == want, std::string(payload, size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto exact = std::make_unique<char[]>(size == 0 ? 1 : size);
    if (size > 0) std::memcpy(exact.get(), data, size);
    std::string_view input(exact.get(), size);

    FrameHeader h;
    switch (tl::ws::decode_header(input, h)) {
        case DecodeStatus::Complete: {
            check_complete(input, h);
            std::size_t rest = size - h.header_length;
            check_unmask(exact.get() + h.header_length, rest, h.mask, size % 7);
            break;
        }
        case DecodeStatus::NeedMore:
            // The longest header has 14 bytes.
            TL_FUZZ_CHECK(size < 14, std::string(input));
            break;
        case DecodeStatus::ProtocolError:
            TL_FUZZ_CHECK(size >= 2, std::string(input));
            break;
    }
    return 0;
}
