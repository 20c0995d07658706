#pragma once
// The framing around the manager's Thrift messages: the RPC header a request carries, and the
// three forms a reply may come in (RPC header, bare frame length, or the message alone).
//
// RPC header frame, every integer big-endian:
//   u32 length of everything after it
//   u16 magic 0x1000, u16 flags, u32 sequence id, u16 header size in 4-byte words
//   header area: u8 protocol id, u8 transform count and the transform ids, then info sections
//     (0x00 padding to the end, 0x01 string key-values, 0x10 integer key-values, 0x11 a token)
//   payload: an optional u32 frame length, then the Thrift message

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tl::manager {

inline constexpr std::uint16_t kRpcHeaderMagic = 0x1000;
// The largest Thrift message either side may send.
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;
// The largest RPC header frame that can carry such a message: the fixed fields, the largest
// header area (its size is counted in u16 words of 4 bytes) and the frame length.
inline constexpr std::size_t kMaxRpcFrameSize = kMaxFrameSize + 10 + 0xFFFF * 4 + 4;

// What the header of one request names.
struct RpcRequestInfo {
    std::uint32_t seq_id = 0;
    std::string_view method;
    std::string_view caller_service;
    std::string_view callee_service;
    // The callee's address as text ("127.0.0.1:8999", "[::1]:8999").
    std::string_view callee_address;
};

// The exact size of the request bytes for a Thrift message of `message_size` bytes.
[[nodiscard]] std::size_t rpc_request_size(const RpcRequestInfo& info, std::size_t message_size);

// Appends the RPC header and the frame length of one request to `out`; the caller appends the
// Thrift message of `message_size` bytes right after.
void write_rpc_request_head(std::string& out, const RpcRequestInfo& info, std::size_t message_size);

// How a reply starts, told from its first eight bytes.
enum class ReplyLayout { RpcHeader, Framed, Bare };
[[nodiscard]] ReplyLayout classify_reply(std::span<const std::uint8_t> first8);

// A frame length read from the wire, checked against the limit.
[[nodiscard]] Result<std::size_t> check_frame_size(std::uint32_t raw);

// The RPC header's length field (the first four bytes): how many bytes follow it.
[[nodiscard]] Result<std::size_t> check_rpc_frame_length(std::uint32_t raw);

// Given one whole RPC header frame (its length field included), checks the header and returns
// the Thrift message it carries (without its frame length, when there is one).
[[nodiscard]] Result<std::span<const std::uint8_t>> unwrap_rpc_frame(std::span<const std::uint8_t> frame);

[[nodiscard]] inline std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
[[nodiscard]] inline std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace tl::manager
