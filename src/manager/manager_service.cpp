#include "manager/manager_service.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tl::manager {

namespace {

// ---- how each kind of member goes on the wire ----

template <class M>
struct Wire;  // the struct types; see below

template <>
struct Wire<std::string> {
    static constexpr TType type = TType::string;
    static void write(Writer& w, const std::string& v) { w.write_string(v); }
    static Result<std::string> read(Reader& r) { return r.read_string(); }
};

template <>
struct Wire<std::int32_t> {
    static constexpr TType type = TType::i32;
    static void write(Writer& w, std::int32_t v) { w.write_i32(v); }
    static Result<std::int32_t> read(Reader& r) { return r.read_i32(); }
};

template <>
struct Wire<std::int64_t> {
    static constexpr TType type = TType::i64;
    static void write(Writer& w, std::int64_t v) { w.write_i64(v); }
    static Result<std::int64_t> read(Reader& r) { return r.read_i64(); }
};

template <>
struct Wire<bool> {
    static constexpr TType type = TType::bool_;
    static void write(Writer& w, bool v) { w.write_bool(v); }
    static Result<bool> read(Reader& r) { return r.read_bool(); }
};

template <>
struct Wire<std::vector<std::string>> {
    static constexpr TType type = TType::list;
    static void write(Writer& w, const std::vector<std::string>& v) {
        w.list_begin(TType::string, static_cast<std::int32_t>(v.size()));
        for (const auto& s : v) w.write_string(s);
    }
    // The element type in the header is not compared: elements are read as strings.
    static Result<std::vector<std::string>> read(Reader& r) {
        auto h = r.read_list_begin();
        if (!h) return std::unexpected(std::move(h.error()));
        std::vector<std::string> out;
        for (std::int32_t i = 0; i < h->size; ++i) {
            auto s = r.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            out.push_back(std::move(*s));
        }
        return out;
    }
};

template <>
struct Wire<StringMap> {
    static constexpr TType type = TType::map;
    static void write(Writer& w, const StringMap& v) {
        w.map_begin(TType::string, TType::string, static_cast<std::int32_t>(v.size()));
        for (const auto& [k, val] : v) {
            w.write_string(k);
            w.write_string(val);
        }
    }
    // Key and value types in the header are not compared; a repeated key keeps the later value.
    static Result<StringMap> read(Reader& r) {
        auto h = r.read_map_begin();
        if (!h) return std::unexpected(std::move(h.error()));
        StringMap out;
        if (r.passes_over_string_maps()) {
            for (std::int32_t i = 0; i < 2 * h->size; ++i) {
                if (auto skipped = r.skip(TType::string); !skipped) return std::unexpected(std::move(skipped.error()));
            }
            return out;
        }
        for (std::int32_t i = 0; i < h->size; ++i) {
            auto k = r.read_string();
            if (!k) return std::unexpected(std::move(k.error()));
            auto v = r.read_string();
            if (!v) return std::unexpected(std::move(v.error()));
            out.insert_or_assign(std::move(*k), std::move(*v));
        }
        return out;
    }
};

// Nested structs go through their own encode and decode.
template <class M>
struct Wire {
    static constexpr TType type = TType::struct_;
    static void write(Writer& w, const M& v) { encode(w, v); }
    static Result<M> read(Reader& r) { return decode<M>(r); }
};

template <class M>
struct Member {
    using value_type = M;
    static constexpr bool optional = false;
};
template <class M>
struct Member<std::optional<M>> {
    using value_type = M;
    static constexpr bool optional = true;
};

// One row of a struct's field table: id, name (for the required-field error) and member.
template <class T, class M>
struct Field {
    std::int16_t id;
    std::string_view name;
    M T::*member;
    bool required = false;
};

template <class T, class M>
constexpr Field<T, M> field(std::int16_t id, std::string_view name, M T::*member) {
    return {id, name, member, false};
}
template <class T, class M>
constexpr Field<T, M> required(std::int16_t id, std::string_view name, M T::*member) {
    return {id, name, member, true};
}

// Field tables, ascending by id (the order fields are written in).
template <class T>
struct Shape;

template <>
struct Shape<ExecuteCommandRequest> {
    static constexpr std::string_view name = "ExecuteCommandRequest";
    static constexpr auto fields = std::make_tuple(
        field(1, "session_id", &ExecuteCommandRequest::session_id),
        field(2, "command", &ExecuteCommandRequest::command),
        field(3, "args", &ExecuteCommandRequest::args),
        field(4, "int_arg", &ExecuteCommandRequest::int_arg),
        field(10, "extra", &ExecuteCommandRequest::extra));
};

template <>
struct Shape<BaseResp> {
    static constexpr std::string_view name = "BaseResp";
    static constexpr auto fields = std::make_tuple(
        field(1, "status_message", &BaseResp::status_message),
        field(2, "status_code", &BaseResp::status_code),
        field(3, "extra", &BaseResp::extra));
};

template <>
struct Shape<CommandResultPayload> {
    static constexpr std::string_view name = "CommandResultPayload";
    static constexpr auto fields = std::make_tuple(
        field(1, "output", &CommandResultPayload::output),
        field(2, "detail", &CommandResultPayload::detail));
};

template <>
struct Shape<ExecuteCommandResponse> {
    static constexpr std::string_view name = "ExecuteCommandResponse";
    static constexpr auto fields = std::make_tuple(
        required(1, "base_resp", &ExecuteCommandResponse::base_resp),
        field(2, "command_result", &ExecuteCommandResponse::command_result));
};

template <>
struct Shape<RequestTraffic> {
    static constexpr std::string_view name = "RequestTraffic";
    static constexpr auto fields = std::make_tuple(
        field(1, "flag", &RequestTraffic::flag),
        field(2, "text", &RequestTraffic::text));
};

template <>
struct Shape<RequestBase> {
    static constexpr std::string_view name = "RequestBase";
    static constexpr auto fields = std::make_tuple(
        field(1, "text1", &RequestBase::text1),
        field(2, "text2", &RequestBase::text2),
        field(3, "text3", &RequestBase::text3),
        field(4, "text4", &RequestBase::text4),
        field(5, "traffic", &RequestBase::traffic),
        field(6, "extra", &RequestBase::extra));
};

template <>
struct Shape<MountChangedRequest> {
    static constexpr std::string_view name = "MountChangedRequest";
    static constexpr auto fields = std::make_tuple(
        field(1, "name", &MountChangedRequest::name),
        field(2, "params", &MountChangedRequest::params),
        field(255, "base", &MountChangedRequest::base));
};

template <>
struct Shape<MountChangedResponse> {
    static constexpr std::string_view name = "MountChangedResponse";
    static constexpr auto fields = std::make_tuple(
        required(1, "base_resp", &MountChangedResponse::base_resp),
        field(2, "data", &MountChangedResponse::data));
};

template <>
struct Shape<ModuleInvokeRequest> {
    static constexpr std::string_view name = "ModuleInvokeRequest";
    static constexpr auto fields = std::make_tuple(
        field(1, "name", &ModuleInvokeRequest::name),
        field(2, "params", &ModuleInvokeRequest::params));
};

template <>
struct Shape<ModuleInvokeResponse> {
    static constexpr std::string_view name = "ModuleInvokeResponse";
    static constexpr auto fields = std::make_tuple(
        required(1, "base_resp", &ModuleInvokeResponse::base_resp),
        field(2, "data", &ModuleInvokeResponse::data));
};

template <>
struct Shape<ManagerServiceExecuteCommandArgs> {
    static constexpr std::string_view name = "ManagerServiceExecuteCommandArgs";
    static constexpr auto fields = std::make_tuple(field(1, "req", &ManagerServiceExecuteCommandArgs::req));
};

template <>
struct Shape<ManagerServiceMountChangedArgs> {
    static constexpr std::string_view name = "ManagerServiceMountChangedArgs";
    static constexpr auto fields = std::make_tuple(field(1, "req", &ManagerServiceMountChangedArgs::req));
};

template <>
struct Shape<ManagerServiceModuleInvokeArgs> {
    static constexpr std::string_view name = "ManagerServiceModuleInvokeArgs";
    static constexpr auto fields = std::make_tuple(field(1, "req", &ManagerServiceModuleInvokeArgs::req));
};

template <>
struct Shape<ApplicationException> {
    static constexpr std::string_view name = "ApplicationException";
    static constexpr auto fields = std::make_tuple(
        field(1, "message", &ApplicationException::message),
        field(2, "type", &ApplicationException::type));
};

// ---- generic struct encode and decode over a field table ----

template <class T, class M>
void write_field(Writer& w, const T& v, const Field<T, M>& f) {
    using Info = Member<M>;
    using V = typename Info::value_type;
    const V* value = nullptr;
    if constexpr (Info::optional) {
        if (!(v.*f.member)) return;
        value = &*(v.*f.member);
    } else {
        value = &(v.*f.member);
    }
    if constexpr (std::is_same_v<V, bool>) {
        w.bool_field(f.id, *value);
    } else {
        w.field_begin(Wire<V>::type, f.id);
        Wire<V>::write(w, *value);
    }
}

template <class T>
void encode_shape(Writer& w, const T& v) {
    w.struct_begin();
    std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, Shape<T>::fields);
    w.struct_end();
}

// Reads the field when the header's id and type both match `f`; `matched` tells the caller not
// to skip it.
template <class T, class M>
Status read_field(Reader& r, const FieldHeader& h, T& v, const Field<T, M>& f, bool& matched, bool& seen) {
    using V = typename Member<M>::value_type;
    if (matched || h.id != f.id || h.type != Wire<V>::type) return {};
    matched = true;
    auto value = Wire<V>::read(r);
    if (!value) return std::unexpected(std::move(value.error()));
    v.*f.member = std::move(*value);
    seen = true;
    return {};
}

Error with_field_prefix(std::string_view struct_name, std::optional<std::int16_t> field_id, Error inner) {
    // A failure before any field header was read belongs to the message around the struct.
    if (!field_id) return inner;
    return Error("decode struct `" + std::string(struct_name) + "` field(#" + std::to_string(*field_id) +
                 ") failed, caused by: " + inner.message());
}

template <class T>
Result<T> decode_shape(Reader& r) {
    constexpr auto& fields = Shape<T>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    T v{};
    std::array<bool, n> seen{};
    std::optional<std::int16_t> current;
    auto failed = [&](Error e) { return std::unexpected(with_field_prefix(Shape<T>::name, current, std::move(e))); };

    r.struct_begin();
    for (;;) {
        auto h = r.read_field_begin();
        if (!h) return failed(std::move(h.error()));
        if (h->type == TType::stop) break;
        current = h->id;
        bool matched = false;
        Status st;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((st ? (st = read_field(r, *h, v, std::get<I>(fields), matched, seen[I])) : st), ...);
        }(std::make_index_sequence<n>{});
        if (!st) return failed(std::move(st.error()));
        if (!matched) {
            if (auto ok = r.skip(h->type); !ok) return failed(std::move(ok.error()));
        }
    }
    r.struct_end();

    std::optional<std::string_view> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((!missing && std::get<I>(fields).required && !seen[I] ? (missing = std::get<I>(fields).name, 0) : 0), ...);
    }(std::make_index_sequence<n>{});
    if (missing) return fail("field " + std::string(*missing) + " is required");
    return v;
}

// ---- result unions: `success` as field 0 ----

template <class R>
void encode_union(Writer& w, const R& v) {
    w.struct_begin();
    w.field_begin(TType::struct_, 0);
    encode(w, v.success);
    w.struct_end();
}

template <class R>
Result<R> decode_union(Reader& r) {
    std::optional<R> value;
    r.struct_begin();
    for (;;) {
        auto h = r.read_field_begin();
        if (!h) return std::unexpected(std::move(h.error()));
        if (h->type == TType::stop) break;
        if (h->id == 0) {
            // The only member is the response struct; the header's type is taken on trust.
            if (value) return fail("received multiple fields for union from remote Message");
            auto success = decode<decltype(R::success)>(r);
            if (!success) return std::unexpected(std::move(success.error()));
            value = R{std::move(*success)};
        } else if (auto ok = r.skip(h->type); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    r.struct_end();
    if (!value) return fail("received empty union from remote Message");
    return std::move(*value);
}

}  // namespace

// ---- per struct ----

void encode(Writer& w, const ExecuteCommandRequest& v) { encode_shape(w, v); }
void encode(Writer& w, const BaseResp& v) { encode_shape(w, v); }
void encode(Writer& w, const CommandResultPayload& v) { encode_shape(w, v); }
void encode(Writer& w, const ExecuteCommandResponse& v) { encode_shape(w, v); }
void encode(Writer& w, const RequestTraffic& v) { encode_shape(w, v); }
void encode(Writer& w, const RequestBase& v) { encode_shape(w, v); }
void encode(Writer& w, const MountChangedRequest& v) { encode_shape(w, v); }
void encode(Writer& w, const MountChangedResponse& v) { encode_shape(w, v); }
void encode(Writer& w, const ModuleInvokeRequest& v) { encode_shape(w, v); }
void encode(Writer& w, const ModuleInvokeResponse& v) { encode_shape(w, v); }
void encode(Writer& w, const ManagerServiceExecuteCommandArgs& v) { encode_shape(w, v); }
void encode(Writer& w, const ManagerServiceMountChangedArgs& v) { encode_shape(w, v); }
void encode(Writer& w, const ManagerServiceModuleInvokeArgs& v) { encode_shape(w, v); }
void encode(Writer& w, const ManagerServiceExecuteCommandResult& v) { encode_union(w, v); }
void encode(Writer& w, const ManagerServiceMountChangedResult& v) { encode_union(w, v); }
void encode(Writer& w, const ManagerServiceModuleInvokeResult& v) { encode_union(w, v); }
void encode(Writer& w, const ApplicationException& v) { encode_shape(w, v); }

template <>
Result<ExecuteCommandRequest> decode<ExecuteCommandRequest>(Reader& r) {
    return decode_shape<ExecuteCommandRequest>(r);
}
template <>
Result<BaseResp> decode<BaseResp>(Reader& r) {
    return decode_shape<BaseResp>(r);
}
template <>
Result<CommandResultPayload> decode<CommandResultPayload>(Reader& r) {
    return decode_shape<CommandResultPayload>(r);
}
template <>
Result<ExecuteCommandResponse> decode<ExecuteCommandResponse>(Reader& r) {
    return decode_shape<ExecuteCommandResponse>(r);
}
template <>
Result<RequestTraffic> decode<RequestTraffic>(Reader& r) {
    return decode_shape<RequestTraffic>(r);
}
template <>
Result<RequestBase> decode<RequestBase>(Reader& r) {
    return decode_shape<RequestBase>(r);
}
template <>
Result<MountChangedRequest> decode<MountChangedRequest>(Reader& r) {
    return decode_shape<MountChangedRequest>(r);
}
template <>
Result<MountChangedResponse> decode<MountChangedResponse>(Reader& r) {
    return decode_shape<MountChangedResponse>(r);
}
template <>
Result<ModuleInvokeRequest> decode<ModuleInvokeRequest>(Reader& r) {
    return decode_shape<ModuleInvokeRequest>(r);
}
template <>
Result<ModuleInvokeResponse> decode<ModuleInvokeResponse>(Reader& r) {
    return decode_shape<ModuleInvokeResponse>(r);
}
template <>
Result<ManagerServiceExecuteCommandArgs> decode<ManagerServiceExecuteCommandArgs>(Reader& r) {
    return decode_shape<ManagerServiceExecuteCommandArgs>(r);
}
template <>
Result<ManagerServiceMountChangedArgs> decode<ManagerServiceMountChangedArgs>(Reader& r) {
    return decode_shape<ManagerServiceMountChangedArgs>(r);
}
template <>
Result<ManagerServiceModuleInvokeArgs> decode<ManagerServiceModuleInvokeArgs>(Reader& r) {
    return decode_shape<ManagerServiceModuleInvokeArgs>(r);
}
template <>
Result<ManagerServiceExecuteCommandResult> decode<ManagerServiceExecuteCommandResult>(Reader& r) {
    return decode_union<ManagerServiceExecuteCommandResult>(r);
}
template <>
Result<ManagerServiceMountChangedResult> decode<ManagerServiceMountChangedResult>(Reader& r) {
    return decode_union<ManagerServiceMountChangedResult>(r);
}
template <>
Result<ManagerServiceModuleInvokeResult> decode<ManagerServiceModuleInvokeResult>(Reader& r) {
    return decode_union<ManagerServiceModuleInvokeResult>(r);
}
template <>
Result<ApplicationException> decode<ApplicationException>(Reader& r) {
    return decode_shape<ApplicationException>(r);
}

template <>
Result<ManagerServiceExecuteCommandResult> decode_result_union(Reader& r) {
    return decode_union<ManagerServiceExecuteCommandResult>(r);
}
template <>
Result<ManagerServiceMountChangedResult> decode_result_union(Reader& r) {
    return decode_union<ManagerServiceMountChangedResult>(r);
}
template <>
Result<ManagerServiceModuleInvokeResult> decode_result_union(Reader& r) {
    return decode_union<ManagerServiceModuleInvokeResult>(r);
}

Result<ApplicationException> decode_application_exception(Reader& r) { return decode_shape<ApplicationException>(r); }

// ---- message level ----

namespace {

// Method names in the order of the variants' alternatives.
constexpr std::string_view method_names[] = {execute_command_method, mount_changed_method, module_invoke_method};

template <class Variant>
void write_message(Writer& w, const Variant& body, MessageType type, std::int32_t seq_id) {
    w.message_begin(method_names[body.index()], type, seq_id);
    std::visit([&](const auto& v) { encode(w, v); }, body);
}

void write_exception(Writer& w, std::string_view method, std::int32_t seq_id, const ApplicationException& e) {
    w.message_begin(method, MessageType::exception, seq_id);
    encode(w, e);
}

}  // namespace

std::string_view method_name(const ManagerServiceRequest& request) { return method_names[request.index()]; }
std::string_view method_name(const ManagerServiceResponse& response) { return method_names[response.index()]; }

void encode_manager_message(const ManagerServiceRequest& request, std::int32_t seq_id,
                            std::vector<std::uint8_t>& out) {
    Writer w(Protocol::binary, out);
    write_message(w, request, MessageType::call, seq_id);
}

std::size_t manager_message_size(const ManagerServiceRequest& request) {
    Writer counter(Protocol::binary);
    write_message(counter, request, MessageType::call, 0);
    return counter.size();
}

void encode_reply_message(Protocol protocol, const ManagerServiceResponse& response, std::int32_t seq_id,
                          std::vector<std::uint8_t>& out) {
    Writer w(protocol, out);
    write_message(w, response, MessageType::reply, seq_id);
}

std::size_t reply_message_size(Protocol protocol, const ManagerServiceResponse& response, std::int32_t seq_id) {
    Writer counter(protocol);
    write_message(counter, response, MessageType::reply, seq_id);
    return counter.size();
}

void encode_exception_message(Protocol protocol, std::string_view method, std::int32_t seq_id,
                              const ApplicationException& exception, std::vector<std::uint8_t>& out) {
    Writer w(protocol, out);
    write_exception(w, method, seq_id, exception);
}

std::size_t exception_message_size(Protocol protocol, std::string_view method, std::int32_t seq_id,
                                   const ApplicationException& exception) {
    Writer counter(protocol);
    write_exception(counter, method, seq_id, exception);
    return counter.size();
}

Result<MessageHeader> read_message_begin(Reader& r) { return r.read_message_begin(); }

Result<ManagerServiceResponse> decode_manager_response(std::string_view name, Reader& r) {
    auto as_response = [](auto result) -> Result<ManagerServiceResponse> {
        if (!result) return std::unexpected(std::move(result.error()));
        return ManagerServiceResponse{std::move(*result)};
    };
    if (name == execute_command_method) return as_response(decode_result_union<ManagerServiceExecuteCommandResult>(r));
    if (name == mount_changed_method) return as_response(decode_result_union<ManagerServiceMountChangedResult>(r));
    if (name == module_invoke_method) return as_response(decode_result_union<ManagerServiceModuleInvokeResult>(r));
    return fail("unknown method " + std::string(name));
}

}  // namespace tl::manager
