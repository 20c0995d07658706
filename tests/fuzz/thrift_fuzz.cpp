// The manager service's Thrift decoders, Binary and Compact: any bytes decode or fail cleanly;
// what decodes encodes at its stated exact size and decodes back to the same value. A whole
// reply message (header, then the body its name selects, or an exception) is read the same way.
//
// Input: the first byte picks the protocol (bit 0) and what is read (the rest of it); the other
// bytes are the encoded data.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "manager/manager_service.hpp"
#include "manager/thrift_protocol.hpp"

namespace {

using namespace tl::manager;

template <class T>
void struct_round_trip(Protocol p, std::span<const std::uint8_t> bytes) {
    auto v = decode_struct<T>(p, bytes);
    if (!v) {
        TL_FUZZ_CHECK(!v.error().message().empty(), "empty error");
        return;
    }
    std::vector<std::uint8_t> out = encode_struct(p, *v);
    TL_FUZZ_CHECK(out.size() == encoded_size(p, *v), "exact size");
    auto again = decode_struct<T>(p, out);
    TL_FUZZ_CHECK(again.has_value(), again ? std::string() : again.error().message());
    TL_FUZZ_CHECK(*again == *v, "decoded value differs after a round trip");
}

void message_round_trip(Protocol p, std::span<const std::uint8_t> bytes) {
    Reader r(p, bytes);
    auto header = read_message_begin(r);
    if (!header) return;
    if (header->type == MessageType::exception) {
        auto e = decode_application_exception(r);
        if (!e) return;
        std::vector<std::uint8_t> out;
        encode_exception_message(p, header->name, header->seq_id, *e, out);
        TL_FUZZ_CHECK(out.size() == exception_message_size(p, header->name, header->seq_id, *e), "exact size");
        Reader back(p, out);
        auto h2 = read_message_begin(back);
        TL_FUZZ_CHECK(h2.has_value() && h2->name == header->name && h2->seq_id == header->seq_id, "header");
        auto e2 = decode_application_exception(back);
        TL_FUZZ_CHECK(e2.has_value() && *e2 == *e, "exception differs after a round trip");
        return;
    }
    auto body = decode_manager_response(header->name, r);
    if (!body) {
        TL_FUZZ_CHECK(!body.error().message().empty(), "empty error");
        return;
    }
    std::vector<std::uint8_t> out;
    encode_reply_message(p, *body, header->seq_id, out);
    TL_FUZZ_CHECK(out.size() == reply_message_size(p, *body, header->seq_id), "exact size");
    Reader back(p, out);
    auto h2 = read_message_begin(back);
    TL_FUZZ_CHECK(h2.has_value() && h2->seq_id == header->seq_id, "header");
    auto body2 = decode_manager_response(h2->name, back);
    TL_FUZZ_CHECK(body2.has_value() && *body2 == *body, "reply differs after a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Protocol p = (data[0] & 1) ? Protocol::compact : Protocol::binary;
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    switch ((data[0] >> 1) % 9) {
        case 0: message_round_trip(p, bytes); break;
        case 1: struct_round_trip<ExecuteCommandResponse>(p, bytes); break;
        case 2: struct_round_trip<CommandResultPayload>(p, bytes); break;
        case 3: struct_round_trip<BaseResp>(p, bytes); break;
        case 4: struct_round_trip<ExecuteCommandRequest>(p, bytes); break;
        case 5: struct_round_trip<ManagerServiceExecuteCommandResult>(p, bytes); break;
        case 6: struct_round_trip<ModuleInvokeRequest>(p, bytes); break;
        case 7: struct_round_trip<MountChangedResponse>(p, bytes); break;
        default: struct_round_trip<ApplicationException>(p, bytes); break;
    }
    return 0;
}
