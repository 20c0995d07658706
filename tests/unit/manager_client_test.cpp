#include "manager/manager_client.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "manager/rpc_frame.hpp"
#include "manager_standin.hpp"

namespace tl::manager {
namespace {

using testing::Bytes;
using testing::ManagerAction;
using testing::ManagerCall;
using testing::StandinManager;

namespace asio = boost::asio;

ExecuteCommandRequest poll_request(std::string session_id) {
    return ExecuteCommandRequest{.session_id = std::move(session_id), .command = "zelko.common.getDynamicConfig"};
}

ExecuteCommandResponse response_with_output(std::string output, std::int32_t status_code = 0) {
    ExecuteCommandResponse r;
    r.base_resp.status_code = status_code;
    r.command_result = CommandResultPayload{.output = std::move(output)};
    return r;
}

// Runs one call to completion. A client's pooled connections belong to the context that opened
// them, so every call of one client runs on the same context.
Result<ExecuteCommandResponse> run_call(ManagerServiceClient& client, ExecuteCommandRequest req) {
    static asio::io_context io;
    io.restart();
    std::optional<Result<ExecuteCommandResponse>> out;
    asio::co_spawn(io, client.execute_command(std::move(req)), [&](std::exception_ptr e, auto r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    io.run();
    return std::move(*out);
}

std::unique_ptr<ManagerServiceClient> client_for(const StandinManager& m,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::make_unique<ManagerServiceClient>(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), m.port()), timeout);
}

TEST(ManagerClientSettings, AddressFromHostAndPort) {
    struct Case {
        std::optional<std::string> host, port;
        std::string expected;  // address text, or the error
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1:8999"},
        {"::1", std::nullopt, "[::1]:8999"},
        {"10.1.2.3", "+8080", "10.1.2.3:8080"},
        {"localhost", std::nullopt, "HOST0 is not a valid IP address"},
        {" 127.0.0.1", std::nullopt, "HOST0 is not a valid IP address"},
        {"[::1]", std::nullopt, "HOST0 is not a valid IP address"},
        {std::nullopt, "65536", "ZELKO_RPC_SERVER_PORT is not a valid port"},
        {std::nullopt, "", "ZELKO_RPC_SERVER_PORT is not a valid port"},
        {std::nullopt, " 8080", "ZELKO_RPC_SERVER_PORT is not a valid port"},
        {std::nullopt, "-1", "ZELKO_RPC_SERVER_PORT is not a valid port"},
        {std::nullopt, "+", "ZELKO_RPC_SERVER_PORT is not a valid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("<unset>") + " / " + c.port.value_or("<unset>"));
        ManagerClientSettings settings;
        if (c.host) settings.host = *c.host;
        if (c.port) settings.port = *c.port;
        auto client = init_manager_client(settings);
        std::string got = client ? address_text((*client)->target()) : client.error().message();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ManagerRequestBytes, HeaderOfThePollsCallMatchesItsWorkedSize) {
    const std::string session = "instance-key-of-some-length";
    const std::size_t L = session.size();
    ManagerServiceRequest body = ManagerServiceExecuteCommandArgs{poll_request(session)};
    std::size_t message_size = manager_message_size(body);
    EXPECT_EQ(message_size, 74 + L);

    RpcRequestInfo info{.seq_id = 0,
                        .method = "ExecuteCommand",
                        .caller_service = "",
                        .callee_service = "zelko.manager.sdk",
                        .callee_address = "127.0.0.1:8999"};
    std::string head;
    write_rpc_request_head(head, info, message_size);
    ASSERT_EQ(head.size() + message_size, rpc_request_size(info, message_size));
    ASSERT_EQ(head.size(), 4u + 10 + 72 + 4);

    std::string expected;
    auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) expected += static_cast<char>((v >> s) & 0xFF);
    };
    auto be16 = [&](std::uint16_t v) {
        expected += static_cast<char>(v >> 8);
        expected += static_cast<char>(v & 0xFF);
    };
    auto entry = [&](std::uint16_t key, std::string_view value) {
        be16(key);
        be16(static_cast<std::uint16_t>(value.size()));
        expected += value;
    };
    be32(static_cast<std::uint32_t>(160 + L));
    be16(0x1000);
    be16(0);
    be32(0);
    be16(18);
    expected += std::string("\x00\x00\x10", 3);
    be16(5);
    entry(16, "3");
    entry(3, "");
    entry(9, "ExecuteCommand");
    entry(6, "zelko.manager.sdk");
    entry(11, "127.0.0.1:8999");
    expected += '\0';  // padding to 72
    be32(static_cast<std::uint32_t>(74 + L));
    EXPECT_EQ(head, expected);
}

TEST(ManagerClientCall, SendsSequenceIdsFromZeroAndReusesTheConnection) {
    StandinManager manager([](const ManagerCall& call) {
        return ManagerAction{ManagerAction::Reply,
                             testing::with_rpc_header(testing::framed(testing::reply_message(
                                                          Protocol::binary, call.message.seq_id,
                                                          response_with_output("ok"))),
                                                      call.header_seq_id)};
    });
    auto client = client_for(manager);
    ASSERT_TRUE(run_call(*client, poll_request("key-a")).has_value());
    ASSERT_TRUE(run_call(*client, poll_request("key-b")).has_value());

    auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].header_seq_id, i);
        EXPECT_EQ(calls[i].message.seq_id, static_cast<std::int32_t>(i));
        EXPECT_EQ(calls[i].message.name, "ExecuteCommand");
        EXPECT_EQ(calls[i].message.type, MessageType::call);
        EXPECT_EQ(calls[i].request.command, "zelko.common.getDynamicConfig");
    }
    EXPECT_EQ(calls[0].request.session_id, "key-a");
    EXPECT_EQ(calls[0].raw.size(), 4 + 160 + std::string("key-a").size());
    // Strict Binary call right after the frame length.
    EXPECT_EQ(calls[0].raw[4 + 10 + 72 + 4], 0x80);
    EXPECT_EQ(manager.connections_accepted(), 1u);
}

// A pooled connection that the manager has closed since its reply is not used for the next call:
// that call goes on a fresh connection and succeeds.
TEST(ManagerClientCall, APooledConnectionTheManagerClosedIsNotReused) {
    StandinManager manager([](const ManagerCall& call) {
        Bytes reply =
            testing::framed(testing::reply_message(Protocol::binary, call.message.seq_id, response_with_output("ok")));
        return ManagerAction{ManagerAction::Reply, reply, call.message.seq_id == 0};
    });
    auto client = client_for(manager);
    ASSERT_TRUE(run_call(*client, poll_request("k")).has_value());
    // The manager's close is on its way (over loopback, it has arrived once close returns).
    for (int i = 0; i < 1000 && manager.connections_closed() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(manager.connections_closed(), 1u);
    auto next = run_call(*client, poll_request("k"));
    EXPECT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(manager.connections_accepted(), 2u);
}

// How a test's stand-in answers one call, given the call's sequence id.
// How a reply is laid out is told from its first bytes: a message, a frame length, or an RPC
// header. A message opening the reply is taken as such whatever its fifth byte, which in a Compact
// message is part of the sequence id.
TEST(ManagerReplyLayout, ToldFromTheFirstBytes) {
    const std::pair<Bytes, ReplyLayout> cases[] = {
        {{0x80, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0e}, ReplyLayout::Bare},
        {{0x82, 0x41, 0x00, 0x0e, 'E', 'x', 'e', 'c'}, ReplyLayout::Bare},
        // Compact, sequence id 2^21 (varint 80 80 80 01): its fifth byte reads 0x80.
        {{0x82, 0x41, 0x80, 0x80, 0x80, 0x01, 0x0e, 'E'}, ReplyLayout::Bare},
        {{0x82, 0x41, 0x82, 0x80, 0x82, 0x01, 0x0e, 'E'}, ReplyLayout::Bare},
        {{0x00, 0x00, 0x00, 0x2f, 0x80, 0x01, 0x00, 0x02}, ReplyLayout::Framed},
        {{0x00, 0x00, 0x00, 0x2f, 0x82, 0x41, 0x00, 0x0e}, ReplyLayout::Framed},
        {{0xff, 0xff, 0xff, 0xff, 0x80, 0x01, 0x00, 0x02}, ReplyLayout::Framed},
        {{0x00, 0x00, 0x00, 0x50, 0x10, 0x00, 0x00, 0x00}, ReplyLayout::RpcHeader},
        {{0x00, 0x00, 0x00, 0x0e, 'E', 'x', 'e', 'c'}, ReplyLayout::Bare},
    };
    for (const auto& [bytes, layout] : cases) {
        EXPECT_EQ(classify_reply(bytes), layout) << static_cast<int>(bytes[0]) << " " << static_cast<int>(bytes[4]);
    }
}

using ReplyFor = std::function<Bytes(std::int32_t seq)>;

Bytes exception_reply(Protocol p, std::int32_t seq) {
    Bytes out;
    encode_exception_message(p, "ExecuteCommand", seq, ApplicationException{.message = "no such command", .type = 1},
                             out);
    return out;
}

// A Binary reply to ExecuteCommand whose result field 0 announces `type` instead of a struct.
Bytes union_typed(Bytes message, std::uint8_t type) {
    // Strict version word, the name's length and text, the sequence id: then the field header.
    const std::size_t at = 4 + 4 + std::string_view("ExecuteCommand").size() + 4;
    EXPECT_EQ(message.at(at), 0x0C);
    message.at(at) = type;
    return message;
}

TEST(ManagerClientCall, AcceptsEveryReplyLayoutInBothProtocols) {
    struct Case {
        const char* name;
        ReplyFor reply;
    };
    auto msg = [](Protocol p, std::int32_t seq) { return testing::reply_message(p, seq, response_with_output("out", 5)); };
    const std::string long_output(3 * 1024 * 1024 + 17, 'o');
    const Case cases[] = {
        {"binary bare", [&](std::int32_t s) { return msg(Protocol::binary, s); }},
        {"binary framed", [&](std::int32_t s) { return testing::framed(msg(Protocol::binary, s)); }},
        {"binary header+frame",
         [&](std::int32_t s) { return testing::with_rpc_header(testing::framed(msg(Protocol::binary, s)), s); }},
        {"binary header only", [&](std::int32_t s) { return testing::with_rpc_header(msg(Protocol::binary, s), s); }},
        {"compact bare", [&](std::int32_t s) { return msg(Protocol::compact, s); }},
        // The message type does not decide how a body is read: any type but an exception is
        // read as a reply.
        {"binary typed call",
         [&](std::int32_t s) {
             Bytes m = msg(Protocol::binary, s);
             m[3] = 1;
             return m;
         }},
        {"binary typed oneway",
         [&](std::int32_t s) {
             Bytes m = msg(Protocol::binary, s);
             m[3] = 4;
             return m;
         }},
        // The result's field 0 is read as the response whatever type its header names, with or
        // without a length in front.
        {"binary bare, field 0 typed i32", [&](std::int32_t s) { return union_typed(msg(Protocol::binary, s), 0x08); }},
        {"binary bare, field 0 typed string",
         [&](std::int32_t s) { return union_typed(msg(Protocol::binary, s), 0x0B); }},
        {"binary framed, field 0 typed i32",
         [&](std::int32_t s) { return testing::framed(union_typed(msg(Protocol::binary, s), 0x08)); }},
        // Long enough to come in many reads; where it ends is found all the same.
        {"long bare",
         [&](std::int32_t s) { return testing::reply_message(Protocol::binary, s, response_with_output(long_output, 5)); }},
        {"compact framed", [&](std::int32_t s) { return testing::framed(msg(Protocol::compact, s)); }},
        // A large `extra` map, which the proxy has no use for, in a reply that comes in many reads.
        {"bare, large extra map",
         [&](std::int32_t s) {
             ExecuteCommandResponse r = response_with_output("out", 5);
             r.base_resp.extra.emplace();
             for (int i = 0; i < 200000; ++i) r.base_resp.extra->emplace("key-" + std::to_string(i), "value");
             return testing::reply_message(Protocol::compact, s, r);
         }},
        {"compact header+frame",
         [&](std::int32_t s) { return testing::with_rpc_header(testing::framed(msg(Protocol::compact, s)), s, 2); }},
        {"header with every info section",
         [&](std::int32_t s) {
             Bytes area{0, 1, 7,                                  // protocol, one transform (7)
                        0x01, 0, 1, 0, 1, 'k', 0, 2, 'v', 'w',    // string key-values
                        0x10, 0, 1, 0, 9, 0, 1, 'x',              // integer key-values
                        0x11, 0, 2, 't', 't',                     // token
                        0x00};                                    // padding
             return testing::with_rpc_header(testing::framed(msg(Protocol::binary, s)), s, area);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinManager manager([&](const ManagerCall& call) {
            return ManagerAction{ManagerAction::Reply, c.reply(call.message.seq_id)};
        });
        auto client = client_for(manager);
        auto r = run_call(*client, poll_request("k"));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // A business status is the caller's to look at, not a failure of the call.
        EXPECT_EQ(r->base_resp.status_code, 5);
        EXPECT_EQ(r->command_result->output, std::string_view(c.name) == "long bare" ? long_output : "out");
    }
}

TEST(ManagerClientCall, ReportsEveryFailureAndStaysUsable) {
    struct Case {
        const char* name;
        ManagerAction::Kind kind;
        ReplyFor reply;
        std::string error_start;
    };
    auto ok = [](Protocol p, std::int32_t seq) { return testing::reply_message(p, seq, response_with_output("x")); };
    auto with_length = [](Bytes framed, std::uint32_t length) {
        framed[0] = static_cast<std::uint8_t>(length >> 24);
        framed[1] = static_cast<std::uint8_t>(length >> 16);
        framed[2] = static_cast<std::uint8_t>(length >> 8);
        framed[3] = static_cast<std::uint8_t>(length);
        return framed;
    };
    // A Binary reply whose base_resp holds a field of type 1, which no value has.
    auto bad_field_reply = [](std::int32_t seq) {
        Bytes out{0x80, 0x01, 0x00, 0x02, 0, 0, 0, 14};
        for (char c : std::string_view("ExecuteCommand")) out.push_back(static_cast<std::uint8_t>(c));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(seq >> shift));
        const Bytes body{0x0c, 0, 0, 0x0c, 0, 1, 0x0b, 0, 1, 0, 0, 0, 1, 'x', 0x01, 0, 2, 0, 0, 0};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const Case cases[] = {
        {"wrong sequence id", ManagerAction::Reply,
         [&](std::int32_t s) { return testing::framed(ok(Protocol::binary, s + 1)); }, "seq_id not match, cx: 0"},
        {"another method's result", ManagerAction::Reply,
         [](std::int32_t s) {
             Bytes out;
             ManagerServiceResponse body = ManagerServiceMountChangedResult{};
             encode_reply_message(Protocol::binary, body, s, out);
             return testing::framed(out);
         },
         "reply answers method MountChanged"},
        {"exception", ManagerAction::Reply,
         [](std::int32_t s) { return testing::framed(exception_reply(Protocol::compact, s)); },
         "application exception: ApplicationException { kind: 1, message: \"no such command\" }"},
        {"closed connection", ManagerAction::Close, nullptr, "an unexpected end of file from server, rpc_info: "},
        {"reply cut short", ManagerAction::Close,
         [&](std::int32_t s) {
             Bytes b = testing::framed(ok(Protocol::binary, s));
             b.resize(b.size() - 3);
             return b;
         },
         "an unexpected end of file from server, rpc_info: "},
        {"unknown first byte", ManagerAction::Reply,
         [&](std::int32_t s) {
             Bytes b = ok(Protocol::binary, s);
             b[0] = 7;
             return b;
         },
         "unknown protocol, first byte: 7"},
        {"non-strict binary", ManagerAction::Reply,
         [](std::int32_t) {
             return Bytes{0, 0, 0, 14, 'E', 'x', 'e', 'c', 'u', 't', 'e', 'C', 'o', 'm', 'm', 'a', 'n', 'd', 2, 0, 0, 0, 0, 0};
         },
         "Missing version in ReadMessageBegin"},
        {"negative frame length", ManagerAction::Reply,
         [&](std::int32_t s) { return with_length(testing::framed(ok(Protocol::binary, s)), 0xFFFFFFFF); },
         "frame size -1 is negative"},
        {"frame over the limit", ManagerAction::Reply,
         [&](std::int32_t s) { return with_length(testing::framed(ok(Protocol::binary, s)), 16777217); },
         "frame size 16777217 exceeds max frame size 16777216"},
        {"rpc header protocol id 1", ManagerAction::Reply,
         [&](std::int32_t s) { return testing::with_rpc_header(testing::framed(ok(Protocol::binary, s)), s, 1); },
         "unknown protocol id: 1 in rpc header"},
        {"rpc header protocol id 5", ManagerAction::Reply,
         [&](std::int32_t s) { return testing::with_rpc_header(testing::framed(ok(Protocol::binary, s)), s, 5); },
         "unknown protocol id: 5 in rpc header"},
        {"unknown info id", ManagerAction::Reply,
         [&](std::int32_t s) {
             return testing::with_rpc_header(testing::framed(ok(Protocol::binary, s)), s, Bytes{0, 0, 0x20});
         },
         "unexpected info id in rpc header: 32"},
        // Without a frame, where the reply ends is read off its structure; a reply that does not
        // read fails as it would read whole: the sequence id first, then the decoder's chain.
        {"bare reply to another call with a bad field", ManagerAction::Reply,
         [&](std::int32_t s) { return bad_field_reply(s + 1); }, "seq_id not match, cx: 0"},
        // A size that no reply can hold fails at once, not when the call's bound runs out.
        {"bare reply announcing more than a reply holds", ManagerAction::Reply,
         [](std::int32_t) { return Bytes{0x80, 0x01, 0x00, 0x02, 0x7f, 0xff, 0xff, 0xf0, 'E', 'x', 'e'}; },
         "size 2147483632 exceeds the remaining 3 bytes"},
        {"bare reply with a bad field", ManagerAction::Reply, [&](std::int32_t s) { return bad_field_reply(s); },
         "decode struct `ExecuteCommandResponse` field(#1) failed, caused by: decode struct `BaseResp` field(#1) "
         "failed, caused by: invalid field type: 1"},
        {"reply without base_resp", ManagerAction::Reply,
         [](std::int32_t s) {
             Bytes out;
             Writer w(Protocol::binary, out);
             w.message_begin("ExecuteCommand", MessageType::reply, s);
             w.struct_begin();
             w.field_begin(TType::struct_, 0);
             w.struct_begin();
             w.struct_end();
             w.struct_end();
             return testing::framed(out);
         },
         "field base_resp is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        StandinManager manager([&](const ManagerCall& call) {
            // The first call gets the case's answer, the next a good one.
            if (calls++ == 0) {
                // A close after bytes sends them first.
                Bytes bytes = c.reply ? c.reply(call.message.seq_id) : Bytes{};
                if (c.kind == ManagerAction::Close && !bytes.empty()) {
                    return ManagerAction{ManagerAction::Reply, std::move(bytes), true};
                }
                return ManagerAction{c.kind, std::move(bytes)};
            }
            return ManagerAction{ManagerAction::Reply, testing::framed(ok(Protocol::binary, call.message.seq_id))};
        });
        auto client = client_for(manager);
        auto r = run_call(*client, poll_request("k"));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
        auto next = run_call(*client, poll_request("k"));
        EXPECT_TRUE(next.has_value()) << next.error().message();
    }
}

TEST(ManagerClientCall, ManagerThatNeverAnswersTimesOutAndTheNextCallWorks) {
    int calls = 0;
    StandinManager manager([&](const ManagerCall& call) {
        if (calls++ == 0) return ManagerAction{ManagerAction::Silent, {}};
        return ManagerAction{ManagerAction::Reply,
                             testing::framed(testing::reply_message(Protocol::binary, call.message.seq_id,
                                                                    response_with_output("x")))};
    });
    auto client = client_for(manager, std::chrono::milliseconds(300));
    auto r = run_call(*client, poll_request("k"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("rpc call to 127.0.0.1:")) << r.error().message();
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
    EXPECT_TRUE(run_call(*client, poll_request("k")).has_value());
}

TEST(ManagerClientCall, AbsentManagerIsATransportError) {
    // A port bound and never listened on refuses connections, and no other test can take it.
    asio::io_context io;
    asio::ip::tcp::socket refusing(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = refusing.local_endpoint().port();
    ManagerServiceClient client(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                std::chrono::seconds(5));
    auto r = run_call(client, poll_request("k"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("transport error: Connection refused")) << r.error().message();
}

}  // namespace
}  // namespace tl::manager
