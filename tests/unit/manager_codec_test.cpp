#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "manager/manager_service.hpp"
#include "manager/thrift_protocol.hpp"

namespace {

using namespace tl::manager;
using Bytes = std::vector<std::uint8_t>;

constexpr Protocol both_protocols[] = {Protocol::binary, Protocol::compact};

const char* protocol_name(Protocol p) { return p == Protocol::binary ? "binary" : "compact"; }

Bytes build(Protocol p, const std::function<void(Writer&)>& fn) {
    Bytes out;
    Writer w(p, out);
    fn(w);
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <class T>
std::string error_of(const tl::Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

// ---- encoding ----

TEST(ManagerCodecEncode, RoundTripsEveryStructWithExactSize) {
    StringMap one{{"k", "v"}};
    StringMap three{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("arg" + std::to_string(i));
    const RequestBase base{"1", std::nullopt, "3", "", RequestTraffic{false, "t"}, three};

    for (Protocol p : both_protocols) {
        SCOPED_TRACE(protocol_name(p));
        auto check = [&](const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            auto bytes = encode_struct(p, v);
            EXPECT_EQ(bytes.size(), encoded_size(p, v));
            auto back = decode_struct<T>(p, bytes);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_TRUE(*back == v);
        };
        check(ExecuteCommandRequest{"s", "c", many, -1234567890123LL, three});
        check(ExecuteCommandRequest{"", "", std::vector<std::string>{}, std::nullopt, StringMap{}});
        check(BaseResp{"msg", -5, one});
        check(ExecuteCommandResponse{BaseResp{}, CommandResultPayload{std::nullopt, "d"}});
        check(MountChangedRequest{"n", one, base});
        check(MountChangedResponse{BaseResp{"", 2147483647, std::nullopt}, "data"});
        check(ModuleInvokeRequest{"m", three});
        check(ModuleInvokeResponse{BaseResp{}, std::nullopt});
        check(RequestTraffic{true, std::nullopt});
        check(ManagerServiceExecuteCommandArgs{ExecuteCommandRequest{"s", "c"}});
        check(ManagerServiceMountChangedArgs{MountChangedRequest{"n"}});
        check(ManagerServiceModuleInvokeArgs{ModuleInvokeRequest{"m"}});
        check(ManagerServiceExecuteCommandResult{ExecuteCommandResponse{BaseResp{"x", 1}, CommandResultPayload{"o"}}});
        check(ManagerServiceMountChangedResult{});
        check(ManagerServiceModuleInvokeResult{});
        check(ApplicationException{"boom", 6});
    }
}

TEST(ManagerCodecEncode, RequestWritesAlwaysWrittenFieldsAndPresentOptionals) {
    // Only session_id and command set (both empty): field 1, field 2, Stop.
    EXPECT_EQ(encode_struct(Protocol::binary, ExecuteCommandRequest{}),
              (Bytes{0x0b, 0, 1, 0, 0, 0, 0, 0x0b, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode_struct(Protocol::compact, ExecuteCommandRequest{}), (Bytes{0x18, 0x00, 0x18, 0x00, 0x00}));
    // An empty args list is present: field 3 with no elements.
    ExecuteCommandRequest with_args{"", "", std::vector<std::string>{}};
    EXPECT_EQ(encode_struct(Protocol::binary, with_args),
              (Bytes{0x0b, 0, 1, 0, 0, 0, 0, 0x0b, 0, 2, 0, 0, 0, 0, 0x0f, 0, 3, 0x0b, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode_struct(Protocol::compact, with_args), (Bytes{0x18, 0x00, 0x18, 0x00, 0x19, 0x08, 0x00}));
}

TEST(ManagerCodecEncode, PollCallMessageLayout) {
    const std::string session(37, 'k');
    ManagerServiceRequest call = ManagerServiceExecuteCommandArgs{{session, "zelko.common.getDynamicConfig"}};
    Bytes out;
    out.reserve(manager_message_size(call));
    encode_manager_message(call, 0x01020304, out);
    // 26 header bytes, 3 for the args field header, 7 + L for session_id, 36 for the command, two Stops.
    EXPECT_EQ(out.size(), 74 + session.size());
    EXPECT_EQ(out.size(), manager_message_size(call));
    Bytes head{0x80, 0x01, 0x00, 0x01, 0, 0, 0, 14};
    head.insert(head.end(), execute_command_method.begin(), execute_command_method.end());
    head.insert(head.end(), {0x01, 0x02, 0x03, 0x04, 0x0c, 0x00, 0x01});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

    Reader r(Protocol::binary, out);
    auto header = read_message_begin(r);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (MessageHeader{"ExecuteCommand", MessageType::call, 0x01020304}));
    auto args = decode<ManagerServiceExecuteCommandArgs>(r);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->req.session_id, session);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ManagerCodecEncode, ReplyAndExceptionMessagesDecodeBack) {
    const ManagerServiceResponse replies[] = {
        ManagerServiceExecuteCommandResult{{BaseResp{"ok", 5}, CommandResultPayload{"{}", std::nullopt}}},
        ManagerServiceMountChangedResult{{BaseResp{}, "d"}},
        ManagerServiceModuleInvokeResult{{BaseResp{"m", -1}, std::nullopt}},
    };
    for (Protocol p : both_protocols) {
        for (const auto& reply : replies) {
            SCOPED_TRACE(std::string(protocol_name(p)) + " " + std::string(method_name(reply)));
            Bytes out;
            encode_reply_message(p, reply, 300, out);
            EXPECT_EQ(out.size(), reply_message_size(p, reply, 300));
            Reader r(p, out);
            auto header = read_message_begin(r);
            ASSERT_TRUE(header);
            EXPECT_EQ(*header, (MessageHeader{std::string(method_name(reply)), MessageType::reply, 300}));
            auto body = decode_manager_response(header->name, r);
            ASSERT_TRUE(body) << body.error().message();
            EXPECT_TRUE(*body == reply);
        }
        Bytes out;
        encode_exception_message(p, "ExecuteCommand", 7, ApplicationException{"internal", 6}, out);
        EXPECT_EQ(out.size(), exception_message_size(p, "ExecuteCommand", 7, ApplicationException{"internal", 6}));
        Reader r(p, out);
        auto header = read_message_begin(r);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->type, MessageType::exception);
        auto e = decode_application_exception(r);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, (ApplicationException{"internal", 6}));
    }
}

// ---- decoding rules ----

std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

std::string payload_outcome(Reader& r) {
    auto v = decode<CommandResultPayload>(r);
    if (!v) return "error: " + v.error().message();
    return "output=" + show(v->output) + " detail=" + show(v->detail);
}

std::string base_resp_outcome(Reader& r) {
    auto v = decode<BaseResp>(r);
    if (!v) return "error: " + v.error().message();
    std::string extra = "-";
    if (v->extra) {
        extra = "{";
        for (const auto& [k, val] : std::map<std::string, std::string>(v->extra->begin(), v->extra->end())) {
            extra += k + ":" + val + ",";
        }
        extra += "}";
    }
    return "message=\"" + v->status_message + "\" code=" + std::to_string(v->status_code) + " extra=" + extra;
}

std::string response_outcome(Reader& r) {
    auto v = decode<ExecuteCommandResponse>(r);
    if (!v) return "error: " + v.error().message();
    return "code=" + std::to_string(v->base_resp.status_code) +
           " output=" + (v->command_result ? show(v->command_result->output) : "no result");
}

std::string union_outcome(Reader& r) {
    auto v = decode_result_union<ManagerServiceExecuteCommandResult>(r);
    if (!v) return "error: " + v.error().message();
    return "code=" + std::to_string(v->success.base_resp.status_code);
}

void string_field(Writer& w, std::int16_t id, std::string_view s) {
    w.field_begin(TType::string, id);
    w.write_string(s);
}

void base_resp_field(Writer& w, std::int32_t code) {
    w.field_begin(TType::struct_, 1);
    w.struct_begin();
    w.field_begin(TType::i32, 2);
    w.write_i32(code);
    w.struct_end();
}

struct RuleCase {
    const char* name;
    std::function<void(Writer&)> build;
    std::function<std::string(Reader&)> outcome;
    std::string expected;
};

TEST(ManagerCodecDecode, FieldRulesInBothProtocols) {
    const RuleCase cases[] = {
        {"mistyped field is skipped",
         [](Writer& w) { w.struct_begin(); w.field_begin(TType::i32, 1); w.write_i32(7); string_field(w, 2, "d"); w.struct_end(); },
         payload_outcome, "output=- detail=\"d\""},
        {"repeated field keeps the later value",
         [](Writer& w) { w.struct_begin(); string_field(w, 1, "a"); string_field(w, 1, "b"); w.struct_end(); },
         payload_outcome, "output=\"b\" detail=-"},
        {"empty BaseResp takes its defaults",
         [](Writer& w) { w.struct_begin(); w.struct_end(); },
         base_resp_outcome, "message=\"\" code=0 extra=-"},
        {"map header types are not compared and a repeated key keeps the later value",
         [](Writer& w) {
             w.struct_begin();
             w.field_begin(TType::map, 3);
             w.map_begin(TType::i32, TType::double_, 3);
             for (auto s : {"k", "1", "j", "2", "k", "3"}) w.write_string(s);
             w.struct_end();
         },
         base_resp_outcome, "message=\"\" code=0 extra={j:2,k:3,}"},
        {"response without base_resp",
         [](Writer& w) {
             w.struct_begin();
             w.field_begin(TType::struct_, 2);
             w.struct_begin(); string_field(w, 1, "o"); w.struct_end();
             w.struct_end();
         },
         response_outcome, "error: field base_resp is required"},
        {"base_resp with the wrong type does not count",
         [](Writer& w) { w.struct_begin(); string_field(w, 1, "x"); w.struct_end(); },
         response_outcome, "error: field base_resp is required"},
        {"unknown nested fields are skipped around known ones",
         [](Writer& w) {
             w.struct_begin();
             w.field_begin(TType::struct_, 7);
             w.struct_begin();
             w.field_begin(TType::list, 1);
             w.list_begin(TType::list, 1);
             w.list_begin(TType::i32, 2); w.write_i32(1); w.write_i32(2);
             w.field_begin(TType::map, 2);
             w.map_begin(TType::string, TType::struct_, 1);
             w.write_string("k");
             w.struct_begin(); w.bool_field(1, true); w.field_begin(TType::double_, 2); w.write_double(1.5); w.struct_end();
             w.field_begin(TType::set, 3);
             w.set_begin(TType::bool_, 2); w.write_bool(true); w.write_bool(false);
             w.field_begin(TType::i64, 300); w.write_i64(-1);
             w.struct_end();
             base_resp_field(w, 4);
             w.field_begin(TType::bool_, 8);
             w.write_bool(false);
             w.field_begin(TType::struct_, 2);
             w.struct_begin(); w.field_begin(TType::byte, 9); w.write_i8(-1); string_field(w, 1, "out"); w.struct_end();
             string_field(w, 20, "tail");
             w.struct_end();
         },
         response_outcome, "code=4 output=\"out\""},
        {"errors chain outermost first",
         [](Writer& w) {
             w.struct_begin();
             w.field_begin(TType::struct_, 1);
             w.struct_begin();
             w.field_begin(TType::i32, 2); w.write_i32(0);
             w.field_begin(TType::map, 3);
             w.map_begin(TType::string, TType::string, 1);
             w.write_string("key-without-value");
         },
         response_outcome,
         "error: decode struct `ExecuteCommandResponse` field(#1) failed, caused by: decode struct `BaseResp` "
         "field(#3) failed, caused by: unexpected end of input"},
        {"failure on a later header names the previous field",
         [](Writer& w) { w.struct_begin(); string_field(w, 1, "a"); },
         payload_outcome,
         "error: decode struct `CommandResultPayload` field(#1) failed, caused by: unexpected end of input"},
        {"failure on the first header has no prefix", [](Writer&) {}, payload_outcome,
         "error: unexpected end of input"},
        {"union with one member",
         [](Writer& w) { w.struct_begin(); w.field_begin(TType::struct_, 0); w.struct_begin(); base_resp_field(w, 3); w.struct_end(); w.struct_end(); },
         union_outcome, "code=3"},
        {"union member twice",
         [](Writer& w) {
             w.struct_begin();
             for (int i = 0; i < 2; ++i) {
                 w.field_begin(TType::struct_, 0); w.struct_begin(); base_resp_field(w, 3); w.struct_end();
             }
             w.struct_end();
         },
         union_outcome, "error: received multiple fields for union from remote Message"},
        {"union with only an unknown field",
         [](Writer& w) {
             w.struct_begin();
             w.field_begin(TType::struct_, 5); w.struct_begin(); base_resp_field(w, 3); w.struct_end();
             w.struct_end();
         },
         union_outcome, "error: received empty union from remote Message"},
        {"union member error carries the response prefix only",
         [](Writer& w) { w.struct_begin(); w.field_begin(TType::struct_, 0); w.struct_begin(); string_field(w, 2, ""); },
         union_outcome,
         "error: decode struct `ExecuteCommandResponse` field(#2) failed, caused by: unexpected end of input"},
    };
    for (Protocol p : both_protocols) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(protocol_name(p)) + ": " + c.name);
            auto bytes = build(p, c.build);
            Reader r(p, bytes);
            EXPECT_EQ(c.outcome(r), c.expected);
        }
    }
}

TEST(ManagerCodecDecode, BadFieldTypeCodes) {
    // Binary type 1 and Compact type 13 name no type.
    for (auto [p, bytes] : {std::pair{Protocol::binary, Bytes{0x01, 0, 1}}, std::pair{Protocol::compact, Bytes{0x1d}}}) {
        Reader first(p, bytes);
        EXPECT_EQ(payload_outcome(first), std::string("error: invalid field type: ") + (p == Protocol::binary ? "1" : "13"));
        auto later = concat(build(p, [](Writer& w) { w.struct_begin(); string_field(w, 1, "a"); }), bytes);
        Reader second(p, later);
        EXPECT_EQ(payload_outcome(second),
                  std::string("error: decode struct `CommandResultPayload` field(#1) failed, caused by: invalid field type: ") +
                      (p == Protocol::binary ? "1" : "13"));
    }
    // A Compact varint of more than ten bytes.
    Bytes varint{0x15};
    varint.insert(varint.end(), 11, 0xff);
    Reader r(Protocol::compact, varint);
    EXPECT_EQ(payload_outcome(r),
              "error: decode struct `CommandResultPayload` field(#1) failed, caused by: variable-length int over 10 bytes");
}

TEST(ManagerCodecDecode, CompactBoolHeaderValueStaysWithItsField) {
    // Union member 0 announced as bool true, then read as the response struct, which holds an
    // unknown list with one bool element: that element must come from its own byte.
    const Bytes bytes{0x01, 0x00, 0x1c, 0x00, 0x49, 0x11, 0x02, 0x00, 0x00};
    Reader r(Protocol::compact, bytes);
    EXPECT_EQ(union_outcome(r), "code=0");
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ManagerCodecDecode, MessageNamesAreComparedExactly) {
    for (Protocol p : both_protocols) {
        auto body = encode_struct(p, ManagerServiceExecuteCommandResult{});
        for (std::string_view name : {"executeCommand", "EXECUTECOMMAND", ""}) {
            Reader r(p, body);
            EXPECT_EQ(error_of(decode_manager_response(name, r)), "unknown method " + std::string(name));
        }
        Reader r(p, body);
        auto decoded = decode_manager_response("ExecuteCommand", r);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->index(), 0u);
    }
}

// ---- bounds: sizes that the rest of the message cannot hold ----

TEST(ManagerCodecDecode, NegativeAndOversizedLengthsFailWithoutAllocating) {
    struct Case {
        const char* name;
        Protocol protocol;
        Bytes bytes;
        std::function<std::string(Reader&)> outcome;
        std::string expected;
    };
    const std::string payload1 = "error: decode struct `CommandResultPayload` field(#1) failed, caused by: ";
    const std::string payload5 = "error: decode struct `CommandResultPayload` field(#5) failed, caused by: ";
    const std::string base3 = "error: decode struct `BaseResp` field(#3) failed, caused by: ";
    const Case cases[] = {
        {"binary string -1", Protocol::binary, {0x0b, 0, 1, 0xff, 0xff, 0xff, 0xff}, payload_outcome, payload1 + "negative size: -1"},
        {"binary string 2^31-1", Protocol::binary, {0x0b, 0, 1, 0x7f, 0xff, 0xff, 0xff, 'a'}, payload_outcome,
         payload1 + "size 2147483647 exceeds the remaining 1 bytes"},
        {"binary string one past the end", Protocol::binary, {0x0b, 0, 1, 0, 0, 0, 2, 'a'}, payload_outcome,
         payload1 + "size 2 exceeds the remaining 1 bytes"},
        {"binary skipped list", Protocol::binary, {0x0f, 0, 5, 0x0b, 0x80, 0, 0, 0}, payload_outcome,
         payload5 + "negative size: -2147483648"},
        {"binary skipped set", Protocol::binary, {0x0e, 0, 5, 0x08, 0x10, 0, 0, 0, 0}, payload_outcome,
         payload5 + "size 268435456 exceeds the remaining 1 bytes"},
        {"binary skipped map", Protocol::binary, {0x0d, 0, 5, 0x0b, 0x0b, 0x7f, 0xff, 0xff, 0xff}, payload_outcome,
         payload5 + "size 2147483647 exceeds the remaining 0 bytes"},
        {"binary known map", Protocol::binary, {0x0d, 0, 3, 0x0b, 0x0b, 0xff, 0xff, 0xff, 0xfe}, base_resp_outcome,
         base3 + "negative size: -2"},
        {"compact string -1", Protocol::compact, {0x18, 0xff, 0xff, 0xff, 0xff, 0x0f}, payload_outcome, payload1 + "negative size: -1"},
        {"compact string 2^31-1", Protocol::compact, {0x18, 0xff, 0xff, 0xff, 0xff, 0x07}, payload_outcome,
         payload1 + "size 2147483647 exceeds the remaining 0 bytes"},
        {"compact skipped list, long form", Protocol::compact, {0x59, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x0f}, payload_outcome,
         payload5 + "negative size: -1"},
        {"compact skipped list, short form", Protocol::compact, {0x59, 0xe5, 0x02}, payload_outcome,
         payload5 + "size 14 exceeds the remaining 1 bytes"},
        {"compact skipped set", Protocol::compact, {0x5a, 0xf5, 0x80, 0x80, 0x80, 0x80, 0x08}, payload_outcome,
         payload5 + "negative size: -2147483648"},
        {"compact known map", Protocol::compact, {0x3b, 0xff, 0xff, 0xff, 0xff, 0x07, 0x88}, base_resp_outcome,
         base3 + "size 2147483647 exceeds the remaining 1 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.protocol, c.bytes);
        EXPECT_EQ(c.outcome(r), c.expected);
    }
    // A known list field, read through its own path.
    for (Protocol p : both_protocols) {
        auto bytes = build(p, [](Writer& w) { w.struct_begin(); w.field_begin(TType::list, 3); w.list_begin(TType::string, 1000); });
        EXPECT_EQ(error_of(decode_struct<ExecuteCommandRequest>(p, bytes)),
                  "decode struct `ExecuteCommandRequest` field(#3) failed, caused by: size 1000 exceeds the remaining 0 bytes");
    }
}

// ---- skipping depth ----

void nested_lists(Writer& w, int levels) {
    // The outermost list is the field's value; the innermost holds one i32.
    for (int i = 1; i < levels; ++i) w.list_begin(TType::list, 1);
    w.list_begin(TType::i32, 1);
    w.write_i32(42);
}

void nested_structs(Writer& w, int levels) {
    for (int i = 0; i < levels; ++i) {
        w.struct_begin();
        if (i + 1 < levels) w.field_begin(TType::struct_, 1);
    }
    for (int i = 0; i < levels; ++i) w.struct_end();
}

TEST(ManagerCodecDecode, SkipsNestingTo64Levels) {
    const std::string too_deep =
        "decode struct `CommandResultPayload` field(#5) failed, caused by: depth limit exceeded";
    for (Protocol p : both_protocols) {
        for (auto [levels, expected] : {std::pair{64, std::string("output=\"after\" detail=-")},
                                        std::pair{65, "error: " + too_deep}}) {
            SCOPED_TRACE(std::string(protocol_name(p)) + " levels " + std::to_string(levels));
            auto lists = build(p, [levels](Writer& w) {
                w.struct_begin();
                w.field_begin(TType::list, 5);
                nested_lists(w, levels);
                string_field(w, 6, "x");
                string_field(w, 1, "after");
                w.struct_end();
            });
            Reader r1(p, lists);
            EXPECT_EQ(payload_outcome(r1), expected);
            auto structs = build(p, [levels](Writer& w) {
                w.struct_begin();
                w.field_begin(TType::struct_, 5);
                nested_structs(w, levels);
                string_field(w, 1, "after");
                w.struct_end();
            });
            Reader r2(p, structs);
            EXPECT_EQ(payload_outcome(r2), expected);
        }
    }
}

// ---- message headers ----

TEST(ManagerCodecMessage, ReadMessageBegin) {
    struct Case {
        const char* name;
        Protocol protocol;
        Bytes bytes;
        std::string expected;  // "type seq name" or the error
    };
    auto named = [](Bytes head, std::string_view name, Bytes tail) {
        head.insert(head.end(), name.begin(), name.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        {"binary strict reply", Protocol::binary, named({0x80, 0x01, 0x00, 0x02, 0, 0, 0, 2}, "Ab", {0, 0, 0, 7}), "2 7 Ab"},
        {"binary oneway, negative seq", Protocol::binary, named({0x80, 0x01, 0x00, 0x04, 0, 0, 0, 1}, "x", {0xff, 0xff, 0xff, 0xff}), "4 -1 x"},
        {"binary without version", Protocol::binary, named({0, 0, 0, 2}, "Ab", {2, 0, 0, 0, 7}), "Missing version in ReadMessageBegin"},
        {"binary other version", Protocol::binary, named({0x80, 0x02, 0x00, 0x02, 0, 0, 0, 2}, "Ab", {0, 0, 0, 7}), "Bad version in ReadMessageBegin"},
        {"binary type 5", Protocol::binary, named({0x80, 0x01, 0x00, 0x05, 0, 0, 0, 2}, "Ab", {0, 0, 0, 7}), "invalid message type: 5"},
        {"binary type 0", Protocol::binary, named({0x80, 0x01, 0x00, 0x00, 0, 0, 0, 2}, "Ab", {0, 0, 0, 7}), "invalid message type: 0"},
        {"binary truncated name", Protocol::binary, {0x80, 0x01, 0x00, 0x02, 0, 0, 0, 9, 'A'}, "size 9 exceeds the remaining 1 bytes"},
        {"binary truncated", Protocol::binary, {0x80, 0x01}, "unexpected end of input"},
        {"compact reply", Protocol::compact, named({0x82, 0x41, 0x07, 0x02}, "Ab", {}), "2 7 Ab"},
        {"compact exception, big seq", Protocol::compact, named({0x82, 0x61, 0xff, 0xff, 0xff, 0xff, 0x07, 0x01}, "x", {}), "3 2147483647 x"},
        {"compact other version", Protocol::compact, named({0x82, 0x42, 0x07, 0x02}, "Ab", {}), "invalid compact version: 2"},
        {"compact type 5", Protocol::compact, named({0x82, 0xa1, 0x07, 0x02}, "Ab", {}), "invalid message type: 5"},
        {"compact wrong protocol id", Protocol::compact, {0x80, 0x01}, "invalid protocol id: 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.protocol, c.bytes);
        auto h = read_message_begin(r);
        std::string got = h ? std::to_string(static_cast<int>(h->type)) + " " + std::to_string(h->seq_id) + " " + h->name
                            : h.error().message();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ManagerCodecMessage, ProtocolFromFirstByte) {
    EXPECT_EQ(*protocol_from_first_byte(0x80), Protocol::binary);
    EXPECT_EQ(*protocol_from_first_byte(0x00), Protocol::binary);
    EXPECT_EQ(*protocol_from_first_byte(0x82), Protocol::compact);
    EXPECT_EQ(error_of(protocol_from_first_byte(0x81)), "unknown protocol, first byte: 129");
    EXPECT_EQ(error_of(protocol_from_first_byte(0x7b)), "unknown protocol, first byte: 123");
}

// ---- against Apache Thrift ----
//
// The same cases are listed in tests/thrift/crosscheck.py, which decodes our bytes with Apache
// Thrift's generated code, compares them with its own encoding, and writes its encoding for us.

struct CrossCase {
    std::string name;
    std::function<Bytes(Protocol)> encode;
    std::function<std::string(Protocol, const Bytes&)> check;  // empty when the bytes decode as expected
    bool compare_bytes = true;
};

template <class T>
CrossCase struct_case(std::string name, T value, bool compare_bytes = true) {
    return {std::move(name), [value](Protocol p) { return encode_struct(p, value); },
            [value](Protocol p, const Bytes& bytes) -> std::string {
                auto got = decode_struct<T>(p, bytes);
                if (!got) return got.error().message();
                return *got == value ? "" : "decoded value differs";
            },
            compare_bytes};
}

std::string check_header(Reader& r, const MessageHeader& expected) {
    auto h = read_message_begin(r);
    if (!h) return h.error().message();
    if (!(*h == expected)) return "header " + h->name + " " + std::to_string(static_cast<int>(h->type)) + " " + std::to_string(h->seq_id);
    return "";
}

CrossCase reply_case(std::string name, ManagerServiceResponse value, std::int32_t seq) {
    return {std::move(name),
            [value, seq](Protocol p) {
                Bytes out;
                encode_reply_message(p, value, seq, out);
                return out;
            },
            [value, seq](Protocol p, const Bytes& bytes) -> std::string {
                Reader r(p, bytes);
                if (auto e = check_header(r, {std::string(method_name(value)), MessageType::reply, seq}); !e.empty()) return e;
                auto got = decode_manager_response(method_name(value), r);
                if (!got) return got.error().message();
                return *got == value ? "" : "decoded value differs";
            }};
}

std::vector<CrossCase> cross_cases() {
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "配置-";
    std::vector<std::string> args;
    for (int i = 0; i < 15; ++i) args.push_back("a" + std::to_string(i));
    const ExecuteCommandRequest poll_request{"instance-key", "zelko.common.getDynamicConfig"};

    std::vector<CrossCase> cases;
    cases.push_back({"call_execute_command",
                     [poll_request](Protocol p) {
                         Bytes out;
                         ManagerServiceRequest call = ManagerServiceExecuteCommandArgs{poll_request};
                         if (p == Protocol::binary) {
                             encode_manager_message(call, 0, out);
                         } else {
                             Writer w(p, out);
                             w.message_begin("ExecuteCommand", MessageType::call, 0);
                             encode(w, std::get<0>(call));
                         }
                         return out;
                     },
                     [poll_request](Protocol p, const Bytes& bytes) -> std::string {
                         Reader r(p, bytes);
                         if (auto e = check_header(r, {"ExecuteCommand", MessageType::call, 0}); !e.empty()) return e;
                         auto got = decode<ManagerServiceExecuteCommandArgs>(r);
                         if (!got) return got.error().message();
                         return got->req == poll_request ? "" : "decoded value differs";
                     }});
    cases.push_back(reply_case("reply_full",
                               ManagerServiceExecuteCommandResult{{BaseResp{"ok", 5, StringMap{{"k", "v"}}},
                                                                   CommandResultPayload{R"({"hostDCDN":true})", "d"}}},
                               3));
    cases.push_back(reply_case("reply_minimal", ManagerServiceExecuteCommandResult{}, 0));
    cases.push_back(reply_case("reply_long_output",
                               ManagerServiceExecuteCommandResult{{BaseResp{"", -7}, CommandResultPayload{long_text}}},
                               123456));
    cases.push_back(reply_case("reply_mount_changed", ManagerServiceMountChangedResult{{BaseResp{}, "x"}}, 2147483647));
    cases.push_back(reply_case("reply_module_invoke", ManagerServiceModuleInvokeResult{{BaseResp{"m", -1}}}, 77));
    cases.push_back({"exception",
                     [](Protocol p) {
                         Bytes out;
                         encode_exception_message(p, "ExecuteCommand", 9, ApplicationException{"boom", 6}, out);
                         return out;
                     },
                     [](Protocol p, const Bytes& bytes) -> std::string {
                         Reader r(p, bytes);
                         if (auto e = check_header(r, {"ExecuteCommand", MessageType::exception, 9}); !e.empty()) return e;
                         auto got = decode_application_exception(r);
                         if (!got) return got.error().message();
                         return *got == ApplicationException{"boom", 6} ? "" : "decoded value differs";
                     }});
    cases.push_back(struct_case("struct_execute_request",
                                ExecuteCommandRequest{"s", "c", args, -5, StringMap{{"e", "f"}}}));
    cases.push_back(struct_case("struct_execute_request_empty_args",
                                ExecuteCommandRequest{"", "c", std::vector<std::string>{}}));
    cases.push_back(struct_case(
        "struct_mount_changed_request",
        MountChangedRequest{"n", StringMap{{"a", "b"}},
                            RequestBase{"1", std::nullopt, "3", std::nullopt, RequestTraffic{true, "t"},
                                        StringMap{{"x", "y"}}}}));
    cases.push_back(struct_case("struct_traffic_false", RequestTraffic{false}));
    cases.push_back(struct_case("struct_module_invoke_request", ModuleInvokeRequest{"mod", StringMap{}}));
    cases.push_back(struct_case("struct_base_resp_big_map",
                                BaseResp{"s", 1, StringMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}}, false));
    return cases;
}

// A python3 that has Apache Thrift's library, if any.
std::string python_with_thrift() {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        std::string probe = std::string(candidate) + " -c 'import thrift' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return candidate;
    }
    return "";
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(ManagerCodecCrossCheck, AgreesWithApacheThrift) {
    const std::string python = python_with_thrift();
    if (python.empty() || std::system("thrift -version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the thrift module, or the thrift compiler, is not installed";
    }
    std::string dir_template = (std::filesystem::temp_directory_path() / "manager-codec-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    const std::filesystem::path dir = dir_template;

    const auto cases = cross_cases();
    for (const auto& c : cases) {
        for (Protocol p : both_protocols) {
            write_file(dir / (c.name + "." + protocol_name(p) + ".cpp.bin"), c.encode(p));
        }
    }

    const std::string script = std::string(TL_SOURCE_DIR) + "/tests/thrift/crosscheck.py";
    const std::string idl = std::string(TL_SOURCE_DIR) + "/tests/thrift/manager_service.thrift";
    const auto log = dir / "crosscheck.log";
    const std::string command = python + " '" + script + "' '" + idl + "' '" + dir.string() + "' > '" + log.string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream log_in(log);
    const std::string log_text((std::istreambuf_iterator<char>(log_in)), {});
    EXPECT_EQ(rc, 0) << log_text;

    if (rc == 0) {
        for (const auto& c : cases) {
            for (Protocol p : both_protocols) {
                SCOPED_TRACE(c.name + " (" + protocol_name(p) + ")");
                const auto theirs = read_file(dir / (c.name + "." + protocol_name(p) + ".py.bin"));
                ASSERT_FALSE(theirs.empty());
                EXPECT_EQ(c.check(p, theirs), "");
                if (c.compare_bytes) {
                    EXPECT_EQ(hex(c.encode(p)), hex(theirs));
                }
            }
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
