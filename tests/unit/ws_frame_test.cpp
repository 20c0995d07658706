#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/ws_frame.hpp"

namespace {

using tl::ws::DecodeStatus;
using tl::ws::FrameHeader;
using tl::ws::Opcode;

std::string bytes(std::initializer_list<unsigned> list) {
    std::string out;
    for (unsigned b : list) out.push_back(static_cast<char>(b));
    return out;
}

const std::string kMask = bytes({0x11, 0x22, 0x33, 0x44});

// The server's unmasked header for a text frame of each length, and the same header as a client
// sends it (mask bit and key added) decodes back to that length.
TEST(WsFrame, HeaderLengthsBothWays) {
    struct Case {
        std::size_t length;
        std::string header;
    };
    const Case cases[] = {
        {0, bytes({0x81, 0x00})},
        {125, bytes({0x81, 0x7D})},
        {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
        {65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
        {65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        char out[tl::ws::max_header_length];
        std::size_t n = tl::ws::encode_header(out, Opcode::Text, c.length);
        EXPECT_EQ(std::string(out, n), c.header);
        std::string appended;
        tl::ws::append_header(appended, Opcode::Text, c.length);
        EXPECT_EQ(appended, c.header);

        std::string client = c.header;
        client[1] = static_cast<char>(client[1] | 0x80);
        client += kMask;
        FrameHeader h;
        ASSERT_EQ(tl::ws::decode_header(client + "payload", h), DecodeStatus::Complete);
        EXPECT_TRUE(h.fin);
        EXPECT_EQ(h.opcode, Opcode::Text);
        EXPECT_EQ(h.payload_length, c.length);
        EXPECT_EQ(h.header_length, client.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.mask), 4), kMask);

        // Every cut inside the header asks for more, never for an error or a header.
        for (std::size_t cut = 0; cut < client.size(); ++cut) {
            FrameHeader partial;
            EXPECT_EQ(tl::ws::decode_header(client.substr(0, cut), partial), DecodeStatus::NeedMore) << cut;
        }
    }
}

TEST(WsFrame, AcceptsEveryKnownOpcodeAndFragments) {
    struct Case {
        std::string header;
        bool fin;
        Opcode opcode;
    };
    const Case cases[] = {
        {bytes({0x01, 0x80}), false, Opcode::Text},
        {bytes({0x02, 0x80}), false, Opcode::Binary},
        {bytes({0x00, 0x80}), false, Opcode::Continuation},
        {bytes({0x80, 0x80}), true, Opcode::Continuation},
        {bytes({0x88, 0xFD}), true, Opcode::Close},  // control frames may carry up to 125 bytes
        {bytes({0x89, 0x80}), true, Opcode::Ping},
        {bytes({0x8A, 0x80}), true, Opcode::Pong},
    };
    for (const auto& c : cases) {
        FrameHeader h;
        ASSERT_EQ(tl::ws::decode_header(c.header + kMask, h), DecodeStatus::Complete);
        EXPECT_EQ(h.fin, c.fin);
        EXPECT_EQ(h.opcode, c.opcode);
    }
}

TEST(WsFrame, RejectsHeadersThatBreakTheRules) {
    struct Case {
        const char* name;
        std::string header;
    };
    const Case cases[] = {
        {"rsv1", bytes({0xC1, 0x80})},
        {"rsv2", bytes({0xA1, 0x80})},
        {"rsv3", bytes({0x91, 0x80})},
        {"opcode 3", bytes({0x83, 0x80})},
        {"opcode 7", bytes({0x87, 0x80})},
        {"opcode 11", bytes({0x8B, 0x80})},
        {"opcode 15", bytes({0x8F, 0x80})},
        {"unmasked", bytes({0x81, 0x05})},
        {"ping not final", bytes({0x09, 0x80})},
        {"close not final", bytes({0x08, 0x82})},
        {"ping of 126 bytes", bytes({0x89, 0xFE, 0x00, 0x7E})},
        {"pong of 64 KiB", bytes({0x8A, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
        {"16-bit length under 126", bytes({0x81, 0xFE, 0x00, 0x7D})},
        {"16-bit length of 0", bytes({0x81, 0xFE, 0x00, 0x00})},
        {"64-bit length under 64 KiB", bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
        {"64-bit length of 126", bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x7E})},
        {"64-bit length with the top bit", bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        FrameHeader h;
        EXPECT_EQ(tl::ws::decode_header(c.header + kMask + "data", h), DecodeStatus::ProtocolError) << c.name;
    }
}

TEST(WsFrame, LargestLengthsDecode) {
    FrameHeader h;
    std::string header = bytes({0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + kMask;
    ASSERT_EQ(tl::ws::decode_header(header, h), DecodeStatus::Complete);
    EXPECT_EQ(h.payload_length, 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(h.header_length, 14u);
}

// The word-at-a-time XOR must match the plain byte loop at every start offset in the key, for
// sizes around the word boundary and at unaligned addresses.
TEST(WsFrame, UnmaskMatchesByteWiseXor) {
    const std::uint8_t mask[4] = {0xA5, 0x3C, 0x0F, 0xF0};
    std::mt19937 rng(7);
    for (std::size_t size = 0; size <= 40; ++size) {
        for (std::size_t offset = 0; offset < 9; ++offset) {
            for (std::size_t misalign = 0; misalign < 3; ++misalign) {
                std::string data(size + misalign, '\0');
                for (auto& ch : data) ch = static_cast<char>(rng());
                std::string expected = data;
                for (std::size_t i = 0; i < size; ++i) {
                    expected[misalign + i] = static_cast<char>(static_cast<std::uint8_t>(expected[misalign + i]) ^
                                                               mask[(offset + i) % 4]);
                }
                tl::ws::unmask(data.data() + misalign, size, mask, offset);
                ASSERT_EQ(data, expected) << "size " << size << " offset " << offset << " misalign " << misalign;
            }
        }
    }
}

// A payload unmasked in two pieces, the second starting at its offset, is the payload unmasked
// at once.
TEST(WsFrame, UnmaskInPiecesEqualsUnmaskAtOnce) {
    const std::uint8_t mask[4] = {1, 2, 3, 250};
    std::string payload;
    for (int i = 0; i < 37; ++i) payload.push_back(static_cast<char>(i * 7));
    std::string whole = payload;
    tl::ws::unmask(whole.data(), whole.size(), mask);
    for (std::size_t cut = 0; cut <= payload.size(); ++cut) {
        std::string pieces = payload;
        tl::ws::unmask(pieces.data(), cut, mask);
        tl::ws::unmask(pieces.data() + cut, pieces.size() - cut, mask, cut);
        EXPECT_EQ(pieces, whole) << cut;
    }
}

TEST(WsFrame, WholeFramesAndCloseFrames) {
    std::string out;
    tl::ws::append_frame(out, Opcode::Pong, "hi");
    tl::ws::append_close(out, 1000);
    tl::ws::append_close(out, 4999);
    EXPECT_EQ(out, bytes({0x8A, 0x02, 'h', 'i', 0x88, 0x02, 0x03, 0xE8, 0x88, 0x02, 0x13, 0x87}));
}

}  // namespace
