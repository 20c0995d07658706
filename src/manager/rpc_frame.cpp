#include "manager/rpc_frame.hpp"

#include <array>
#include <cassert>
#include <utility>

#include <fmt/format.h>

namespace tl::manager {

namespace {

// Integer keys of the request header.
constexpr std::uint16_t kKeyTransportType = 16;  // "3": framed transport
constexpr std::uint16_t kKeyFromService = 3;
constexpr std::uint16_t kKeyMethod = 9;
constexpr std::uint16_t kKeyToService = 6;
constexpr std::uint16_t kKeyDestAddress = 11;
constexpr std::string_view kTransportFramed = "3";

constexpr std::uint8_t kInfoPadding = 0x00;
constexpr std::uint8_t kInfoStringKv = 0x01;
constexpr std::uint8_t kInfoIntKv = 0x10;
constexpr std::uint8_t kInfoToken = 0x11;

constexpr std::uint8_t kProtocolBinary = 0;

// The integer key-values of a request, in the order they are written.
std::array<std::pair<std::uint16_t, std::string_view>, 5> int_entries(const RpcRequestInfo& info) {
    return {{{kKeyTransportType, kTransportFramed},
             {kKeyFromService, info.caller_service},
             {kKeyMethod, info.method},
             {kKeyToService, info.callee_service},
             {kKeyDestAddress, info.callee_address}}};
}

// The header area without its padding: protocol id, transform count, the integer section.
std::size_t unpadded_header_area(const RpcRequestInfo& info) {
    std::size_t n = 1 + 1 + 1 + 2;
    for (const auto& [key, value] : int_entries(info)) n += 2 + 2 + value.size();
    return n;
}

std::size_t padded(std::size_t n) { return (n + 3) / 4 * 4; }

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Walks the header area of a reply, checking what the proxy can read. None of its values are
// used: the Thrift message's own first byte decides how it is decoded.
Status check_header_area(std::span<const std::uint8_t> area) {
    auto truncated = [] { return fail("rpc header truncated"); };
    std::size_t pos = 0;
    auto need = [&](std::size_t n) { return area.size() - pos >= n; };
    if (!need(2)) return truncated();
    std::uint8_t protocol = area[pos++];
    if (protocol == 1 || protocol > 4) return fail(fmt::format("unknown protocol id: {} in rpc header", protocol));
    std::uint8_t transforms = area[pos++];
    if (!need(transforms)) return truncated();
    pos += transforms;
    // A u16 length followed by that many bytes.
    auto skip_text = [&]() -> bool {
        if (!need(2)) return false;
        std::size_t len = read_be16(&area[pos]);
        pos += 2;
        if (!need(len)) return false;
        pos += len;
        return true;
    };
    while (pos < area.size()) {
        std::uint8_t id = area[pos++];
        switch (id) {
            case kInfoPadding: return {};
            case kInfoStringKv: {
                if (!need(2)) return truncated();
                std::size_t count = read_be16(&area[pos]);
                pos += 2;
                for (std::size_t i = 0; i < count; ++i) {
                    if (!skip_text() || !skip_text()) return truncated();
                }
                break;
            }
            case kInfoIntKv: {
                if (!need(2)) return truncated();
                std::size_t count = read_be16(&area[pos]);
                pos += 2;
                for (std::size_t i = 0; i < count; ++i) {
                    if (!need(2)) return truncated();
                    pos += 2;
                    if (!skip_text()) return truncated();
                }
                break;
            }
            case kInfoToken:
                if (!skip_text()) return truncated();
                break;
            default: return fail(fmt::format("unexpected info id in rpc header: {}", id));
        }
    }
    return {};
}

}  // namespace

std::size_t rpc_request_size(const RpcRequestInfo& info, std::size_t message_size) {
    return 4 + 2 + 2 + 4 + 2 + padded(unpadded_header_area(info)) + 4 + message_size;
}

void write_rpc_request_head(std::string& out, const RpcRequestInfo& info, std::size_t message_size) {
    std::size_t area = unpadded_header_area(info);
    std::size_t area_padded = padded(area);
    std::size_t total = rpc_request_size(info, message_size);
    put32(out, static_cast<std::uint32_t>(total - 4));
    put16(out, kRpcHeaderMagic);
    put16(out, 0);  // flags
    put32(out, info.seq_id);
    put16(out, static_cast<std::uint16_t>(area_padded / 4));
    out += static_cast<char>(kProtocolBinary);
    out += '\0';  // no transforms
    out += static_cast<char>(kInfoIntKv);
    auto entries = int_entries(info);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    for (const auto& [key, value] : entries) {
        put16(out, key);
        put16(out, static_cast<std::uint16_t>(value.size()));
        out += value;
    }
    out.append(area_padded - area, '\0');
    put32(out, static_cast<std::uint32_t>(message_size));
}

namespace {

// Whether the bytes open a Thrift message: a strict Binary header (version 1), or a Compact one
// (its protocol id, then version 1 under the message type). A frame length never looks like either
// for a frame the limits allow.
bool opens_thrift_message(std::span<const std::uint8_t> b) {
    if (b.size() < 3) return false;
    return (b[0] == 0x80 && b[1] == 0x01 && b[2] == 0x00) || (b[0] == 0x82 && (b[1] & 0x1f) == 0x01);
}

// Whether a frame length stands before the message: the byte after it opens one. Only asked when
// the bytes do not open a message themselves (the fifth byte of a Compact message is part of its
// sequence id, and may be anything).
bool framed_message(std::span<const std::uint8_t> b) {
    return b.size() >= 5 && !opens_thrift_message(b) && (b[4] == 0x80 || b[4] == 0x82);
}

}  // namespace

ReplyLayout classify_reply(std::span<const std::uint8_t> first8) {
    assert(first8.size() >= 8);
    if (opens_thrift_message(first8)) return ReplyLayout::Bare;
    if (read_be16(&first8[4]) == kRpcHeaderMagic) return ReplyLayout::RpcHeader;
    if (framed_message(first8)) return ReplyLayout::Framed;
    return ReplyLayout::Bare;
}

Result<std::size_t> check_frame_size(std::uint32_t raw) {
    auto size = static_cast<std::int32_t>(raw);
    if (size < 0) return fail(fmt::format("frame size {} is negative", size));
    if (static_cast<std::size_t>(size) > kMaxFrameSize) {
        return fail(fmt::format("frame size {} exceeds max frame size {}", size, kMaxFrameSize));
    }
    return static_cast<std::size_t>(size);
}

Result<std::size_t> check_rpc_frame_length(std::uint32_t raw) {
    auto size = static_cast<std::int32_t>(raw);
    if (size < 0) return fail(fmt::format("frame size {} is negative", size));
    if (static_cast<std::size_t>(size) > kMaxRpcFrameSize - 4) {
        return fail(fmt::format("frame size {} exceeds max frame size {}", size, kMaxRpcFrameSize - 4));
    }
    // Magic, flags, sequence id and header size come before anything else.
    if (size < 10) return fail(fmt::format("rpc header length {} is too short", size));
    return static_cast<std::size_t>(size);
}

Result<std::span<const std::uint8_t>> unwrap_rpc_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 14) return fail("rpc header truncated");
    std::size_t area_size = std::size_t{read_be16(&frame[12])} * 4;
    if (frame.size() - 14 < area_size) return fail("rpc header truncated");
    if (auto ok = check_header_area(frame.subspan(14, area_size)); !ok) return fail(std::move(ok.error()));
    std::span<const std::uint8_t> payload = frame.subspan(14 + area_size);
    // The payload is the message itself, or a frame length and then the message, told apart as at
    // the start of a reply.
    if (framed_message(payload)) {
        auto size = check_frame_size(read_be32(payload.data()));
        if (!size) return fail(std::move(size.error()));
        if (*size > payload.size() - 4) {
            return fail(fmt::format("frame size {} exceeds the {} bytes left in the rpc frame", *size,
                                    payload.size() - 4));
        }
        return payload.subspan(4, *size);
    }
    if (payload.size() > kMaxFrameSize) {
        return fail(fmt::format("frame size {} exceeds max frame size {}", payload.size(), kMaxFrameSize));
    }
    return payload;
}

}  // namespace tl::manager

