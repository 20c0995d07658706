#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "core/debug.hpp"
#include "core/log.hpp"
#include "protocol/framing.hpp"

namespace {
using tl::testing::LogCapture;

namespace asio = boost::asio;
using namespace tl::lsp;
using Socket = asio::local::stream_protocol::socket;


// Runs `task` on `io` until it and everything else queued there is done.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(60));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "timed out";
    return f.get();
}

// What one call of read_lsp_message gave, as text: the message's wire form, "end" or
// "error: " and the report.
std::string describe(const tl::Result<std::optional<Message>>& r) {
    if (!r) return "error: " + r.error().report();
    if (!*r) return "end";
    std::string out;
    serialize_message(out, **r);
    return out;
}

// A reader over one end of a local socket pair; the other end is fed `input` and then closed.
struct Fixture {
    asio::io_context io;
    Socket feed{io};
    LspMessageReader<Socket> reader{Socket(io), "server"};

    explicit Fixture(std::string input, bool close_after = true) {
        asio::local::connect_pair(feed, reader.stream());
        asio::co_spawn(
            io,
            [this, input = std::move(input), close_after]() -> asio::awaitable<void> {
                auto [ec, n] = co_await asio::async_write(feed, asio::buffer(input),
                                                          asio::as_tuple(asio::use_awaitable));
                (void)n;
                if (close_after) feed.close();
            },
            asio::detached);
    }

    // Reads until the end of the stream or `limit` calls.
    std::vector<std::string> read_all(std::size_t limit = 20) {
        return run(io, [this, limit]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            while (out.size() < limit) {
                auto r = co_await read_lsp_message(reader);
                out.push_back(describe(r));
                if (r && !*r) break;
            }
            co_return out;
        }());
    }
};

std::string framed(std::string_view body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

constexpr std::string_view note = R"({"jsonrpc":"2.0","method":"x","params":null})";

std::vector<std::string> read_stream(std::string input) { return Fixture(std::move(input)).read_all(); }

TEST(Framing, ReadsMessagesInTurn) {
    std::string input = framed(note) + "content-type: application/json\r\nCONTENT-LENGTH: " +
                        std::to_string(note.size()) + "\r\n\r\n" + std::string(note) +
                        "Content-Length: +" + std::to_string(note.size()) + "\r\nContent-Type: x\r\n\r\n" +
                        std::string(note);
    EXPECT_EQ(read_stream(input),
              (std::vector<std::string>{std::string(note), std::string(note), std::string(note), "end"}));
}

TEST(Framing, HeaderAndBodyErrors) {
    struct Case {
        std::string input;
        std::string first;  // what the first call gives
    };
    const std::string ph = "error: parsing header\n\nCaused by:\n    ";
    const Case cases[] = {
        {"content-length: 2\r\n\r\n{}",
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `{}`\n"
         "    1: data did not match any variant of untagged enum Message"},
        {"Content-Length: 0\r\n\r\n",
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body ``\n    1: EOF while parsing a value"},
        {"Content-Length: 44\n\r\n", ph + "malformed header, missing `\\r\\n` terminator"},
        {"Content-Length:5\r\n\r\n", ph + "malformed header, missing value separator: Content-Length:5"},
        {"Content-Length:  5\r\n\r\n", "error: parsing header\n\nCaused by:\n    0: content-length header\n"
                                       "    1: invalid digit found in string"},
        {"Content-Length: 5 \r\n\r\n", "error: parsing header\n\nCaused by:\n    0: content-length header\n"
                                       "    1: invalid digit found in string"},
        {"Content-Length: \r\n\r\n", "error: parsing header\n\nCaused by:\n    0: content-length header\n"
                                     "    1: cannot parse integer from empty string"},
        {"Content-Length: 18446744073709551616\r\n\r\n",
         "error: parsing header\n\nCaused by:\n    0: content-length header\n"
         "    1: number too large to fit in target type"},
        {"Content-Length: 1\r\nContent-Length: 1\r\n\r\n", ph + "repeated header content-length"},
        {"Content-Type: a\r\ncontent-type: b\r\n\r\n", ph + "repeated header content-type"},
        {"Content-Type: a\r\n\r\n", ph + "missing required header content-length"},
        {"X-Extra: 1\r\n\r\n", ph + "unknown header name: X-Extra"},
        {"Content-\xff: 1\r\n\r\n", "error: parsing header\n\nCaused by:\n    0: malformed header, ascii encoding is a "
                                    "subset of utf-8\n    1: invalid utf-8 sequence of 1 bytes from index 8"},
        {"Content-Length: 3\r\n\r\n\"\xe2\x82",
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `\"\xEF\xBF\xBD`\n"
         "    1: incomplete utf-8 byte sequence from index 1"},
        // A body that is JSON but for a byte that is not UTF-8 is reported as not UTF-8, wherever
        // the byte stands: in a carried value, in the method, in a batch.
        {framed("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"t\":\"\xff\"}}"),
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `{\"jsonrpc\":\"2.0\",\"method\":\"m\","
         "\"params\":{\"t\":\"\xEF\xBF\xBD\"}}`\n    1: invalid utf-8 sequence of 1 bytes from index 45"},
        {framed("{\"jsonrpc\":\"2.0\",\"method\":\"\xc3\",\"params\":{}}"),
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `{\"jsonrpc\":\"2.0\",\"method\":\""
         "\xEF\xBF\xBD\",\"params\":{}}`\n    1: invalid utf-8 sequence of 1 bytes from index 27"},
        {framed("[{\"jsonrpc\":\"2.0\",\"method\":\"\xff\",\"params\":{}}]"),
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `[{\"jsonrpc\":\"2.0\",\"method\":\""
         "\xEF\xBF\xBD\",\"params\":{}}]`\n    1: invalid utf-8 sequence of 1 bytes from index 28"},
        {framed("[]"), "error: received an empty batch"},
        // A batch is read in order: an element that is no message is reported ahead of bad JSON
        // or text after the array further on, which is reported once every element before it read.
        {framed("[" + std::string(note) + ", "), "error: parsing LSP message\n\nCaused by:\n    0: parsing body `[" +
                                                     std::string(note) + ", `\n    1: EOF while parsing a value"},
        {framed("[1, 2"), "error: parsing LSP message\n\nCaused by:\n    0: parsing body `[1, 2`\n"
                          "    1: data did not match any variant of untagged enum Message"},
        {framed("[" + std::string(note) + "] x"),
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `[" + std::string(note) +
             "] x`\n    1: trailing characters"},
        {framed("[" + std::string(note) + ",{\"x\":1}] x"),
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `[" + std::string(note) +
             ",{\"x\":1}] x`\n    1: data did not match any variant of untagged enum Message"},
        {framed("[" + std::string(note) + " , , {\"x\":1}]"),
         "error: parsing LSP message\n\nCaused by:\n    0: parsing body `[" + std::string(note) +
             " , , {\"x\":1}]`\n    1: syntax error"},
        // A last line cut short by the end of the stream.
        {"Content-Length: 5", ph + "malformed header, missing `\\r\\n` terminator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = Fixture(c.input).read_all(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.first);
    }
}

TEST(Framing, ReaderGoesOnAfterAnError) {
    // The lines after a bad one are read as the next header block.
    std::string input = "Bad\r\n" + framed(note);
    EXPECT_EQ(read_stream(input),
              (std::vector<std::string>{"error: parsing header\n\nCaused by:\n    malformed header, "
                                        "missing value separator: Bad",
                                        std::string(note), "end"}));
}

// A bad block with a body glues the next message's first header line onto that body; the reader
// finds the header in the failed line and reads on from there, so only the bad block is lost.
TEST(Framing, RecoversAfterBadBlockWithBody) {
    const std::string body = R"({"jsonrpc":"2.0","method":"bad","params":{"t":"Content-Type: x"}})";
    const std::string second = R"({"jsonrpc":"2.0","method":"y","params":null})";
    const std::string bad_blocks[] = {
        "Content-Length: -5\r\n\r\n" + body,
        "Content-Length: 2\n\n" + body,
        "Content-Type: text/json\r\n\r\n" + body,
        "X-Extra: 1\r\n\r\n" + body,
        "Content-Length: 5\r\nContent-Length: 5\r\n\r\n" + body,
        "content-length:7\r\n\r\n" + body,
        "Content-Length: 3\r\n\r\n\xff\xfe" + body,
        // A body without a line feed longer than a header line may be.
        "Content-Length: -1\r\n\r\n" + std::string(framing::max_header_line + 10, 'x'),
    };
    // The good message's header in other letter cases, and after a content type.
    const std::string good_headers[] = {
        framed(note),
        "CONTENT-LENGTH: " + std::to_string(note.size()) + "\r\n\r\n" + std::string(note),
        "content-type: application/json\r\nContent-Length: " + std::to_string(note.size()) + "\r\n\r\n" +
            std::string(note),
    };
    for (const auto& bad : bad_blocks) {
        for (const auto& good : good_headers) {
            SCOPED_TRACE(bad.substr(0, 60) + " | " + good.substr(0, 30));
            auto got = read_stream(bad + good + framed(second));
            std::vector<std::string> messages;
            std::size_t errors = 0;
            for (const auto& g : got) {
                if (g.starts_with("error: ")) {
                    ++errors;
                } else {
                    messages.push_back(g);
                }
            }
            EXPECT_GE(errors, 1u);
            EXPECT_EQ(messages, (std::vector<std::string>{std::string(note), second, "end"}));
        }
    }
}

TEST(Framing, ResyncOffsetFindsTheLastHeaderStart) {
    EXPECT_EQ(framing::resync_offset("Content-Length: -5\r\n"), std::string::npos);
    EXPECT_EQ(framing::resync_offset("{}Content-Length: 2\r\n"), 2u);
    EXPECT_EQ(framing::resync_offset("{\"a\":\"content-type: b\"}CONTENT-TYPE: x\r\n"), 23u);
    EXPECT_EQ(framing::resync_offset("xContent-Length:2\r\n"), std::string::npos);
    // The tail of a longer header name is no header of its own.
    EXPECT_EQ(framing::resync_offset("x-Content-Length: 2"), std::string::npos);
    EXPECT_EQ(framing::resync_offset("Proxy-CONTENT-TYPE: 2"), std::string::npos);
    EXPECT_EQ(framing::resync_offset("[1]Content-Type: 2"), 3u);
    EXPECT_EQ(framing::resync_offset("readyContent-Type: 2"), 5u);
    EXPECT_EQ(framing::resync_offset(""), std::string::npos);
}

// What a batch leaves to hand out later is kept as its text; a batch of one leaves nothing kept,
// and the text goes once the last message is out.
TEST(Framing, ABatchKeepsItsTextOnlyWhileItHasMessagesLeft) {
    std::string a = R"({"jsonrpc":"2.0","method":"a","params":null})";
    tl::lsp::framing::BatchRest rest;
    std::string one = "[" + a + "]";
    ASSERT_TRUE(tl::lsp::framing::read_body(one, rest));
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(rest.text.capacity(), std::string().capacity());
    std::string two = "[" + a + "," + a + "]";
    ASSERT_TRUE(tl::lsp::framing::read_body(two, rest));
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.text, "[" + a + "," + a + "]");
    (void)rest.take();
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(rest.text.capacity(), std::string().capacity());
}

TEST(Framing, BatchComesOutOneMessagePerCall) {
    LogCapture log;
    std::string a = R"({"jsonrpc":"2.0","method":"a","params":null})";
    std::string b = R"({"jsonrpc":"2.0","result":{"k":[1,"]"]},"id":"x,]"})";
    std::string c = R"(["2.0","c",{},1])";
    std::string input = framed("[" + a + ", " + b + ",\n" + c + " ]\r\n") + framed(note);
    auto got = read_stream(input);
    EXPECT_EQ(got, (std::vector<std::string>{a, b, R"({"jsonrpc":"2.0","method":"c","params":{},"id":1})",
                                             std::string(note), "end"}));
    std::vector<std::string> traces;
    for (const auto& l : log.lines()) {
        if (l.find("<- server") != std::string::npos) traces.push_back(l);
    }
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_NE(traces[0].find("TRACE"), std::string::npos) << traces[0];
    EXPECT_NE(traces[0].find(tl::targets::server_transport), std::string::npos) << traces[0];
    EXPECT_NE(traces[0].find(R"(message=ResponseSuccess(ResponseSuccess { jsonrpc: Version, result:)"),
              std::string::npos)
        << traces[0];
    EXPECT_NE(traces[1].find(R"(message=Request(Request { jsonrpc: Version, method: "c")"), std::string::npos)
        << traces[1];
}

TEST(Framing, BadBatchElementDeliversNothing) {
    std::string input = framed("[" + std::string(note) + ",{\"jsonrpc\":\"2.0\"}]") + framed(note);
    auto got = read_stream(input);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].ends_with("1: data did not match any variant of untagged enum Message")) << got[0];
    EXPECT_EQ(got[1], note);
    EXPECT_EQ(got[2], "end");
}

TEST(Framing, LeadingBlankIsNoBatch) {
    EXPECT_EQ(read_stream(framed(R"( ["2.0","initialize",{},1])")),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"initialize","params":{},"id":1})", "end"}));
}

TEST(Framing, EndOfStreamCases) {
    const std::string cases[] = {
        "",
        "Content-Length: 44\r\n",
        "Content-Length: 44\r\n\r\n",
        "Content-Length: 44\r\n\r\n{\"jsonrpc\"",
        framed(note).substr(0, 30),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(read_stream(c), (std::vector<std::string>{"end"}));
    }
}

// A last header line cut short by the end of the stream fails once; the next read is the end (the
// stream is not waited on again).
TEST(Framing, AHeaderLineCutShortByTheEndFailsThenEnds) {
    auto got = read_stream("Content-Len");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "end");
    EXPECT_NE(got[0], "end");
}

TEST(Framing, ConnectionResetCountsAsEnd) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    LspMessageReader<asio::ip::tcp::socket> reader(std::move(client), "server");
    // Unread data at close plus a zero linger makes the peer see a reset, not an orderly end.
    std::string partial = "Content-Length: 44\r\n\r\n{\"jsonrpc\"";
    asio::write(server, asio::buffer(partial));
    char sink[4];
    asio::write(reader.stream(), asio::buffer("abcd", 4));
    server.read_some(asio::buffer(sink, 2));
    server.set_option(asio::socket_base::linger(true, 0));
    server.close();
    auto r = run(io, read_lsp_message(reader));
    EXPECT_EQ(describe(r), "end");
}

TEST(Framing, OverlongHeaderLineAndBodyAreSkipped) {
    std::string long_line = "X-" + std::string(70 * 1024, 'a') + "\r\n";
    std::uint64_t big = framing::max_body_length + 1;
    std::string input = long_line + framed(note) + "Content-Length: " + std::to_string(big) + "\r\n\r\n" +
                        std::string(big, ' ') + framed(note);
    auto got = read_stream(input);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "error: parsing header\n\nCaused by:\n    header line longer than 65536 bytes",
                       std::string(note),
                       "error: parsing header\n\nCaused by:\n    content-length 67108865 exceeds the "
                       "limit of 67108864 bytes",
                       std::string(note), "end"}));
    // A line right at the bound is still read (and then refused for its name).
    std::string name = "X" + std::string(framing::max_header_line - 6, 'a');
    std::string first = read_stream(name + ": 1\r\n\r\n")[0];
    EXPECT_TRUE(first == "error: parsing header\n\nCaused by:\n    unknown header name: " + name)
        << first.substr(0, 100);
}

TEST(Framing, AHeaderNameEndingInContentLengthIsRefusedAlone) {
    std::string body = R"({"jsonrpc":"2.0","method":"a","params":{}})";
    EXPECT_EQ(read_stream("X-Content-Length: 5\r\n" + framed(body) + framed(note)),
              (std::vector<std::string>{"error: parsing header\n\nCaused by:\n    unknown header name: X-Content-Length",
                                        body, std::string(note), "end"}));
}

TEST(Framing, AnAbsurdLengthIsRefusedBeforeItsBodyComes) {
    // Reported at once, although the stream ends long before such a body could.
    EXPECT_EQ(read_stream("Content-Length: 100000000000\r\n\r\n" + framed(note)),
              (std::vector<std::string>{"error: parsing header\n\nCaused by:\n    content-length 100000000000 "
                                        "exceeds the limit of 67108864 bytes",
                                        "end"}));
}

TEST(Framing, ReadsOverPipes) {
    asio::io_context io;
    asio::readable_pipe rp(io);
    asio::writable_pipe wp(io);
    asio::connect_pipe(rp, wp);
    LspMessageReader<asio::readable_pipe> reader(std::move(rp), "server");
    LspMessageWriter<asio::writable_pipe> writer(std::move(wp), "server");
    std::string big(100 * 1024, 'x');
    Message m = Notification{"textDocument/didOpen", boost::json::value{{"text", big}}};
    auto got = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // The pipe holds less than the message: write and read side by side.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                EXPECT_FALSE(co_await write_lsp_message(writer, m));
                EXPECT_FALSE(co_await write_lsp_message(writer, m));
                writer.stream().close();
            },
            asio::detached);
        for (;;) {
            auto r = co_await read_lsp_message(reader);
            out.push_back(describe(r));
            if (r && !*r) break;
        }
        co_return out;
    }());
    std::string expected;
    serialize_message(expected, m);
    EXPECT_EQ(got, (std::vector<std::string>{expected, expected, "end"}));
}

TEST(Framing, WriterFramesAndReportsBrokenPipe) {
    LogCapture log;
    asio::io_context io;
    Socket peer(io);
    LspMessageWriter<Socket> writer(Socket(io), "server");
    asio::local::connect_pair(writer.stream(), peer);
    auto ec = run(io, write_lsp_message(writer, Notification{"x", nullptr}));
    EXPECT_FALSE(ec);
    std::string got(66, '\0');
    asio::read(peer, asio::buffer(got));
    EXPECT_EQ(got, "Content-Length: 44\r\n\r\n" + std::string(note));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("-> server"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(R"(message=Notification(Notification { jsonrpc: Version, method: "x", params: Null }))"),
              std::string::npos)
        << log.lines()[0];

    peer.close();
    ec = run(io, write_lsp_message(writer, Notification{"x", nullptr}));
    EXPECT_EQ(ec, asio::error::broken_pipe) << ec.message();
}

}  // namespace

namespace {

// What one write_all of `batch` puts on the wire.
std::string written_by_write_all(const std::vector<Message>& batch) {
    asio::io_context ctx;
    Socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    LspMessageWriter<Socket> writer(std::move(a), "server");
    boost::system::error_code ec;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { ec = co_await writer.write_all(batch); }, asio::detached);
    ctx.run();
    EXPECT_FALSE(ec) << ec.message();
    writer.stream().close();
    std::string got;
    boost::system::error_code rec;
    asio::read(b, asio::dynamic_buffer(got), rec);
    return got;
}

// A batch goes out as consecutive frames, byte for byte what single writes would give.
TEST(FramingWriteAll, BatchEqualsConsecutiveSingleWrites) {
    std::vector<Message> batch = {Notification{"x", nullptr},
                                  Request{"y", boost::json::object{{"k", "é"}}, RequestId("s:1")}};
    EXPECT_EQ(written_by_write_all(batch),
              "Content-Length: 44\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":null}"
              "Content-Length: 61\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"y\",\"params\":{\"k\":\"é\"},\"id\":\"s:1\"}");
}

// The header's room is guessed from the message's weight; bodies whose length crosses a power of
// ten the other way than the guess (escapes that double a string, an envelope smaller than the
// weight allows for) still come out framed exactly, next to their neighbours.
TEST(FramingWriteAll, HeaderGuessMissesEitherWayStillFramesExactly) {
    std::vector<Message> batch = {
        Notification{"x", nullptr},
        Notification{"x", boost::json::string(5000, '\n')},  // weighs ~5,000, writes ~10,000
        Notification{"x", boost::json::string(9950, 'a')},   // weighs over 10,000, writes fewer
        Notification{"x", nullptr}};
    std::string expected;
    for (const auto& m : batch) {
        std::string body;
        serialize_message(body, m);
        expected += framed(body);
    }
    std::string got = written_by_write_all(batch);
    EXPECT_EQ(got, expected);
    EXPECT_NE(got.find("Content-Length: 10042\r\n"), std::string::npos);
    EXPECT_NE(got.find("Content-Length: 9992\r\n"), std::string::npos);
}

}  // namespace
