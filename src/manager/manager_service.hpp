#pragma once
// Bindings of the manager's Thrift service `ManagerService`: its structs, one encoder, exact size
// and decoder per struct for the Binary and the Compact protocol, and the message-level calls the
// manager client makes.
//
// Decoding works on a fully buffered message (a `Reader` over a byte span): the client reads the
// whole reply frame into memory before decoding it, so there is no decoder that reads from the
// socket itself. Decoders are pure functions of their bytes.
//
// Decoding rules shared by every struct: a field is read only when both its id and its type match
// the declaration, anything else is skipped; a field given twice keeps the later value; map key and
// value types are not compared (entries are always read as string to string); a failure after the
// first field header is prefixed with "decode struct `Name` field(#id) failed, caused by: ", so the
// texts of nested structs chain outermost first. Responses without `base_resp` fail with
// "field base_resp is required".
//
// Request structs decode their always-written fields leniently: an absent one is left empty.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "manager/thrift_protocol.hpp"

namespace tl::manager {

using StringMap = std::unordered_map<std::string, std::string>;

struct ExecuteCommandRequest {
    std::string session_id;                         // 1, always written
    std::string command;                            // 2, always written
    std::optional<std::vector<std::string>> args;   // 3
    std::optional<std::int64_t> int_arg;            // 4
    std::optional<StringMap> extra;                 // 10
    bool operator==(const ExecuteCommandRequest&) const = default;
};

struct BaseResp {
    std::string status_message;       // 1, empty when absent on the wire
    std::int32_t status_code = 0;     // 2, 0 when absent on the wire
    std::optional<StringMap> extra;   // 3
    bool operator==(const BaseResp&) const = default;
};

struct CommandResultPayload {
    std::optional<std::string> output;  // 1
    std::optional<std::string> detail;  // 2
    bool operator==(const CommandResultPayload&) const = default;
};

struct ExecuteCommandResponse {
    BaseResp base_resp;                                  // 1, required
    std::optional<CommandResultPayload> command_result;  // 2
    bool operator==(const ExecuteCommandResponse&) const = default;
};

struct RequestTraffic {
    std::optional<bool> flag;         // 1
    std::optional<std::string> text;  // 2
    bool operator==(const RequestTraffic&) const = default;
};

struct RequestBase {
    std::optional<std::string> text1;       // 1
    std::optional<std::string> text2;       // 2
    std::optional<std::string> text3;       // 3
    std::optional<std::string> text4;       // 4
    std::optional<RequestTraffic> traffic;  // 5
    std::optional<StringMap> extra;         // 6
    bool operator==(const RequestBase&) const = default;
};

struct MountChangedRequest {
    std::string name;                   // 1, always written
    std::optional<StringMap> params;    // 2
    std::optional<RequestBase> base;    // 255
    bool operator==(const MountChangedRequest&) const = default;
};

struct MountChangedResponse {
    BaseResp base_resp;               // 1, required
    std::optional<std::string> data;  // 2
    bool operator==(const MountChangedResponse&) const = default;
};

struct ModuleInvokeRequest {
    std::string name;                 // 1, always written
    std::optional<StringMap> params;  // 2
    bool operator==(const ModuleInvokeRequest&) const = default;
};

struct ModuleInvokeResponse {
    BaseResp base_resp;               // 1, required
    std::optional<std::string> data;  // 2
    bool operator==(const ModuleInvokeResponse&) const = default;
};

// Args structs: the request as field 1.
struct ManagerServiceExecuteCommandArgs {
    ExecuteCommandRequest req;
    bool operator==(const ManagerServiceExecuteCommandArgs&) const = default;
};
struct ManagerServiceMountChangedArgs {
    MountChangedRequest req;
    bool operator==(const ManagerServiceMountChangedArgs&) const = default;
};
struct ManagerServiceModuleInvokeArgs {
    ModuleInvokeRequest req;
    bool operator==(const ManagerServiceModuleInvokeArgs&) const = default;
};

// Result unions. No method declares exceptions, so `success` (field 0) is the only member and a
// decoded union always holds it.
struct ManagerServiceExecuteCommandResult {
    ExecuteCommandResponse success;
    bool operator==(const ManagerServiceExecuteCommandResult&) const = default;
};
struct ManagerServiceMountChangedResult {
    MountChangedResponse success;
    bool operator==(const ManagerServiceMountChangedResult&) const = default;
};
struct ManagerServiceModuleInvokeResult {
    ModuleInvokeResponse success;
    bool operator==(const ManagerServiceModuleInvokeResult&) const = default;
};

// The body of an outgoing call and of a decoded reply, in the service's method order.
using ManagerServiceRequest =
    std::variant<ManagerServiceExecuteCommandArgs, ManagerServiceMountChangedArgs, ManagerServiceModuleInvokeArgs>;
using ManagerServiceResponse = std::variant<ManagerServiceExecuteCommandResult, ManagerServiceMountChangedResult,
                                            ManagerServiceModuleInvokeResult>;

// What a reply of message type Exception carries: field 1 the message text, field 2 the type code.
struct ApplicationException {
    std::string message;
    std::int32_t type = 0;
    bool operator==(const ApplicationException&) const = default;
};

inline constexpr std::string_view execute_command_method = "ExecuteCommand";
inline constexpr std::string_view mount_changed_method = "MountChanged";
inline constexpr std::string_view module_invoke_method = "ModuleInvoke";

[[nodiscard]] std::string_view method_name(const ManagerServiceRequest& request);
[[nodiscard]] std::string_view method_name(const ManagerServiceResponse& response);

// ---- per struct ----

void encode(Writer& w, const ExecuteCommandRequest& v);
void encode(Writer& w, const BaseResp& v);
void encode(Writer& w, const CommandResultPayload& v);
void encode(Writer& w, const ExecuteCommandResponse& v);
void encode(Writer& w, const RequestTraffic& v);
void encode(Writer& w, const RequestBase& v);
void encode(Writer& w, const MountChangedRequest& v);
void encode(Writer& w, const MountChangedResponse& v);
void encode(Writer& w, const ModuleInvokeRequest& v);
void encode(Writer& w, const ModuleInvokeResponse& v);
void encode(Writer& w, const ManagerServiceExecuteCommandArgs& v);
void encode(Writer& w, const ManagerServiceMountChangedArgs& v);
void encode(Writer& w, const ManagerServiceModuleInvokeArgs& v);
void encode(Writer& w, const ManagerServiceExecuteCommandResult& v);
void encode(Writer& w, const ManagerServiceMountChangedResult& v);
void encode(Writer& w, const ManagerServiceModuleInvokeResult& v);
void encode(Writer& w, const ApplicationException& v);

// Exact number of bytes `encode` writes for `v`.
template <class T>
[[nodiscard]] std::size_t encoded_size(Protocol protocol, const T& v) {
    Writer counter(protocol);
    encode(counter, v);
    return counter.size();
}

// `v` alone in a buffer reserved once at its exact size.
template <class T>
[[nodiscard]] std::vector<std::uint8_t> encode_struct(Protocol protocol, const T& v) {
    std::vector<std::uint8_t> out;
    out.reserve(encoded_size(protocol, v));
    Writer w(protocol, out);
    encode(w, v);
    return out;
}

// Decodes one struct at the reader's position. Defined for every struct above.
template <class T>
[[nodiscard]] Result<T> decode(Reader& r);

template <> Result<ExecuteCommandRequest> decode<ExecuteCommandRequest>(Reader& r);
template <> Result<BaseResp> decode<BaseResp>(Reader& r);
template <> Result<CommandResultPayload> decode<CommandResultPayload>(Reader& r);
template <> Result<ExecuteCommandResponse> decode<ExecuteCommandResponse>(Reader& r);
template <> Result<RequestTraffic> decode<RequestTraffic>(Reader& r);
template <> Result<RequestBase> decode<RequestBase>(Reader& r);
template <> Result<MountChangedRequest> decode<MountChangedRequest>(Reader& r);
template <> Result<MountChangedResponse> decode<MountChangedResponse>(Reader& r);
template <> Result<ModuleInvokeRequest> decode<ModuleInvokeRequest>(Reader& r);
template <> Result<ModuleInvokeResponse> decode<ModuleInvokeResponse>(Reader& r);
template <> Result<ManagerServiceExecuteCommandArgs> decode<ManagerServiceExecuteCommandArgs>(Reader& r);
template <> Result<ManagerServiceMountChangedArgs> decode<ManagerServiceMountChangedArgs>(Reader& r);
template <> Result<ManagerServiceModuleInvokeArgs> decode<ManagerServiceModuleInvokeArgs>(Reader& r);
template <> Result<ManagerServiceExecuteCommandResult> decode<ManagerServiceExecuteCommandResult>(Reader& r);
template <> Result<ManagerServiceMountChangedResult> decode<ManagerServiceMountChangedResult>(Reader& r);
template <> Result<ManagerServiceModuleInvokeResult> decode<ManagerServiceModuleInvokeResult>(Reader& r);
template <> Result<ApplicationException> decode<ApplicationException>(Reader& r);

// One struct from a buffer holding just that struct.
template <class T>
[[nodiscard]] Result<T> decode_struct(Protocol protocol, std::span<const std::uint8_t> bytes) {
    Reader r(protocol, bytes);
    return decode<T>(r);
}

// ---- message level ----

// A Call message in strict Binary: 0x80 0x01 0x00 0x01, the method name, the sequence id, then
// the args struct. Appends to `out`.
void encode_manager_message(const ManagerServiceRequest& request, std::int32_t seq_id,
                            std::vector<std::uint8_t>& out);
// Exact size of what `encode_manager_message` writes.
[[nodiscard]] std::size_t manager_message_size(const ManagerServiceRequest& request);

// A Reply message for the response's method, in either protocol. Appends to `out`. Compact writes
// the sequence id as a varint, so the sizes of these take it too.
void encode_reply_message(Protocol protocol, const ManagerServiceResponse& response, std::int32_t seq_id,
                          std::vector<std::uint8_t>& out);
[[nodiscard]] std::size_t reply_message_size(Protocol protocol, const ManagerServiceResponse& response,
                                             std::int32_t seq_id);

// An Exception message naming `method`, in either protocol. Appends to `out`.
void encode_exception_message(Protocol protocol, std::string_view method, std::int32_t seq_id,
                              const ApplicationException& exception, std::vector<std::uint8_t>& out);
[[nodiscard]] std::size_t exception_message_size(Protocol protocol, std::string_view method, std::int32_t seq_id,
                                                 const ApplicationException& exception);

// The message header at the reader's position ({name, type, seq_id}).
[[nodiscard]] Result<MessageHeader> read_message_begin(Reader& r);

// Decodes a reply body by its message name (compared byte for byte); any other name fails with
// "unknown method " and the name.
[[nodiscard]] Result<ManagerServiceResponse> decode_manager_response(std::string_view name, Reader& r);

// The result union of one method: field 0 holds the response struct; "received multiple fields
// for union from remote Message" when it comes twice, "received empty union from remote Message"
// when it never comes.
template <class R>
[[nodiscard]] Result<R> decode_result_union(Reader& r);

template <> Result<ManagerServiceExecuteCommandResult> decode_result_union(Reader& r);
template <> Result<ManagerServiceMountChangedResult> decode_result_union(Reader& r);
template <> Result<ManagerServiceModuleInvokeResult> decode_result_union(Reader& r);

// The body of a reply of message type Exception.
[[nodiscard]] Result<ApplicationException> decode_application_exception(Reader& r);

}  // namespace tl::manager
