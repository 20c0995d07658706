#pragma once
// WebSocket frames as a server sees them: masked frames from the client, unmasked frames to it.
//
// Pure functions over byte buffers, so that the connection can decode every complete frame a read
// brought in and encode a whole batch of outgoing messages into one buffer for one send. No
// extensions are negotiated, so the reserved bits must be clear.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tl::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes the server sends.
inline constexpr std::uint16_t close_normal = 1000;
inline constexpr std::uint16_t close_protocol_error = 1002;
inline constexpr std::uint16_t close_bad_payload = 1007;
inline constexpr std::uint16_t close_too_big = 1009;

struct FrameHeader {
    bool fin = false;
    Opcode opcode = Opcode::Continuation;
    std::uint64_t payload_length = 0;
    std::uint8_t mask[4] = {0, 0, 0, 0};
    // Bytes of the header itself.
    std::size_t header_length = 0;
};

enum class DecodeStatus {
    Complete,       // `header` is filled in
    NeedMore,       // the buffer ends inside the header
    ProtocolError,  // the client broke the framing rules
};

// Reads the header of the frame at the start of `data`. A client frame must be masked, carry no
// reserved bits and a known opcode; a control frame must be final and at most 125 bytes.
DecodeStatus decode_header(std::string_view data, FrameHeader& header);

// XORs `data` with the mask, starting at byte `offset` of the payload.
void unmask(char* data, std::size_t size, const std::uint8_t mask[4], std::size_t offset = 0);

// Room that a header needs at most.
inline constexpr std::size_t max_header_length = 10;

// Writes the header of an unmasked final frame carrying `payload_length` bytes into `out` (room
// for max_header_length bytes) and returns its length.
std::size_t encode_header(char* out, Opcode opcode, std::size_t payload_length);

// Appends that header.
void append_header(std::string& out, Opcode opcode, std::size_t payload_length);

// Appends a whole unmasked final frame.
void append_frame(std::string& out, Opcode opcode, std::string_view payload);

// Appends a close frame carrying `code` (no reason text).
void append_close(std::string& out, std::uint16_t code);

}  // namespace tl::ws
