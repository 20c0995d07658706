#pragma once
// Content-Length framing over a child's standard streams.
//
// Each message is a header block ("Content-Length: <n>\r\n", optionally a Content-Type line, then
// an empty line) followed by exactly n bytes of JSON: one message, or, from a server, a batch (a
// JSON array of messages) that is handed out one message per call.
//
// The reader and writer are templates over any Asio byte stream (pipes of a child process in the
// proxy, sockets or pipes in tests). Each owns its stream and one reused buffer, and is used by
// one task at a time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/message.hpp"

namespace tl::lsp {

namespace framing {

// A server's answers to a burst of requests come in with one read.
inline constexpr std::size_t read_buffer_size = 64 * 1024;
inline constexpr std::size_t initial_buffer_capacity = 1024;
// Bounds that keep a misbehaving peer from making the proxy hold unbounded memory. A header line
// is a few dozen bytes in practice; bodies are source files and completions.
inline constexpr std::size_t max_header_line = 64 * 1024;
inline constexpr std::uint64_t max_body_length = 64ull * 1024 * 1024;
// A writer keeps an output buffer up to this size between bursts.
inline constexpr std::size_t keep_output_capacity = 512 * 1024;
// Memory of the body buffer that a reader keeps between messages.
inline constexpr std::size_t keep_body_capacity = 1024 * 1024;

// Connection ends that count as the end of the stream rather than as failures: end of file,
// reset, aborted connection and broken pipe.
bool is_end_of_stream(const boost::system::error_code& ec);

// The headers of one block as far as they have been read.
struct HeaderBlock {
    bool has_content_type = false;
    std::optional<std::uint64_t> content_length;
};

// Takes one header line including its terminator. Sets `end` when the line closes the block
// (then the block holds a content length). Errors come without the "parsing header" context.
Status read_header_line(std::string_view line, HeaderBlock& block, bool& end);

// Where a header ("Content-Length: " or "Content-Type: ", any letter case) starts in a line that
// failed, after its first byte: a server that wrote a bad block with a body glues the next
// message's first header line onto the end of that body, so reading goes on from the last such
// start. npos when there is none.
std::size_t resync_offset(std::string_view line);

// How much of the end of an overlong line is kept to look for a glued header in it.
inline constexpr std::size_t resync_tail = 256;

tl::Error header_line_too_long();
tl::Error body_too_long(std::uint64_t length);

// The messages of a batch still to be handed out: the batch's text and where each of them stands
// in it. They are read one at a time as they are handed out (the batch was found good as a whole
// first), so that a large batch costs about its text, not its text many times over as messages.
struct BatchRest {
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> elements;  // offset and length
    std::size_t next = 0;

    [[nodiscard]] bool empty() const { return next >= elements.size(); }
    // The next message of the batch.
    Message take();
};

// Reads a body: one message, or a batch whose first message is returned and whose others are
// left in `rest`, which then holds the body (taken from `body`).
Result<Message> read_body(std::string& body, BatchRest& rest);

// Writes the header for a body of `length` bytes into `out` (room for header_room bytes) and
// returns its length.
inline constexpr std::size_t header_room = 48;
std::size_t format_header(char* out, std::size_t length);

}  // namespace framing

template <class Stream>
class LspMessageReader {
public:
    LspMessageReader(Stream stream, std::string name)
        : stream_(std::move(stream)), name_(std::move(name)), read_buffer_(framing::read_buffer_size) {
        buffer_.reserve(framing::initial_buffer_capacity);
    }

    [[nodiscard]] Stream& stream() { return stream_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    // The span the reader's log lines are written in.
    void set_span(tl::log::SpanPtr span) { span_ = std::move(span); }

    // Implementation of read_lsp_message; see below.
    boost::asio::awaitable<Result<std::optional<Message>>> read();

private:
    enum class LineEnd { Line, EndOfStream, TooLong, Failed };

    boost::asio::awaitable<LineEnd> read_line();
    boost::asio::awaitable<LineEnd> skip_line();
    boost::asio::awaitable<boost::system::error_code> fill();
    boost::asio::awaitable<boost::system::error_code> read_exact(char* out, std::size_t n);
    boost::asio::awaitable<boost::system::error_code> skip_exact(std::uint64_t n);
    // After a failed header line in `buffer_`: the next call reads on from a header inside it.
    void resync() {
        std::size_t at = framing::resync_offset(buffer_);
        if (at != std::string::npos) carry_.assign(buffer_, at);
    }

    Stream stream_;
    std::string name_;
    tl::log::SpanPtr span_;
    framing::BatchRest pending_;
    std::string buffer_;
    std::vector<char> read_buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    boost::system::error_code last_error_;
    // The stream has ended: it is not read again. A socket whose reading came to its end would
    // otherwise wait for readiness that never comes.
    bool ended_ = false;
    // The rest of a failed header line from where a header starts in it: the next line read.
    std::string carry_;
    // Bytes of a refused over-long body still to pass over before the next header block.
    std::uint64_t skip_ = 0;
};

template <class Stream>
class LspMessageWriter {
public:
    LspMessageWriter(Stream stream, std::string name)
        : stream_(std::move(stream)), name_(std::move(name)) {
        buffer_.reserve(framing::initial_buffer_capacity);
    }

    [[nodiscard]] Stream& stream() { return stream_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    void set_span(tl::log::SpanPtr span) { span_ = std::move(span); }

    boost::asio::awaitable<boost::system::error_code> write(const Message& m);
    // Frames every message of `batch` and writes them with one write.
    boost::asio::awaitable<boost::system::error_code> write_all(std::span<const Message> batch);

    // Frames `m` at the end of the output not yet written; returns how many bytes that output
    // holds. flush() writes it with one write.
    std::size_t append(const Message& m);
    boost::asio::awaitable<boost::system::error_code> flush();

private:
    Stream stream_;
    std::string name_;
    tl::log::SpanPtr span_;
    // Framed messages not yet written; reused between writes.
    std::string buffer_;
};

// The next message; nullopt when the stream has ended (or broke); an error when one framed
// message could not be read (the reader stays usable and goes on from where it stopped).
template <class Stream>
boost::asio::awaitable<Result<std::optional<Message>>> read_lsp_message(
    LspMessageReader<Stream>& reader) {
    return reader.read();
}

// Writes one framed message. Returns the stream's own error code (empty on success), so that the
// caller can tell a broken pipe (boost::asio::error::broken_pipe) from other failures.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_lsp_message(
    LspMessageWriter<Stream>& writer, const Message& m) {
    return writer.write(m);
}

// ---- implementation ------------------------------------------------------------------------

template <class Stream>
boost::asio::awaitable<boost::system::error_code> LspMessageReader<Stream>::fill() {
    if (ended_) {
        pos_ = end_ = 0;
        co_return boost::asio::error::eof;
    }
    auto [ec, n] = co_await stream_.async_read_some(
        boost::asio::buffer(read_buffer_.data(), read_buffer_.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    pos_ = 0;
    end_ = n;
    if (!ec && n == 0) ec = boost::asio::error::eof;
    if (n == 0 && ec == boost::asio::error::eof) ended_ = true;
    co_return n > 0 ? boost::system::error_code() : ec;
}

template <class Stream>
boost::asio::awaitable<typename LspMessageReader<Stream>::LineEnd>
LspMessageReader<Stream>::read_line() {
    if (!carry_.empty()) {
        buffer_.swap(carry_);
        carry_.clear();
        co_return LineEnd::Line;
    }
    buffer_.clear();
    for (;;) {
        if (pos_ == end_) {
            auto ec = co_await fill();
            if (ec) {
                if (ec == boost::asio::error::eof) {
                    // A line cut short by the end still goes to the header checks.
                    co_return buffer_.empty() ? LineEnd::EndOfStream : LineEnd::Line;
                }
                if (framing::is_end_of_stream(ec)) co_return LineEnd::EndOfStream;
                last_error_ = ec;
                co_return LineEnd::Failed;
            }
        }
        const char* start = read_buffer_.data() + pos_;
        const char* stop = read_buffer_.data() + end_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', stop - start));
        const char* take_end = nl ? nl + 1 : stop;
        if (buffer_.size() + static_cast<std::size_t>(take_end - start) > framing::max_header_line) {
            co_return co_await skip_line();
        }
        buffer_.append(start, take_end);
        pos_ += static_cast<std::size_t>(take_end - start);
        if (nl) co_return LineEnd::Line;
    }
}

// Drops the rest of an overlong line so that the next call starts on the line after it.
template <class Stream>
boost::asio::awaitable<typename LspMessageReader<Stream>::LineEnd>
LspMessageReader<Stream>::skip_line() {
    // Only the end of the line is kept, to find a header glued onto it.
    auto keep_tail = [this](const char* start, const char* stop) {
        buffer_.append(start, stop);
        if (buffer_.size() > 2 * framing::resync_tail) {
            buffer_.erase(0, buffer_.size() - framing::resync_tail);
        }
    };
    for (;;) {
        if (pos_ == end_) {
            auto ec = co_await fill();
            if (ec) {
                if (framing::is_end_of_stream(ec)) co_return LineEnd::EndOfStream;
                last_error_ = ec;
                co_return LineEnd::Failed;
            }
        }
        const char* start = read_buffer_.data() + pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        if (nl) {
            keep_tail(start, nl + 1);
            pos_ += static_cast<std::size_t>(nl + 1 - start);
            if (buffer_.size() > framing::resync_tail) buffer_.erase(0, buffer_.size() - framing::resync_tail);
            co_return LineEnd::TooLong;
        }
        keep_tail(start, read_buffer_.data() + end_);
        pos_ = end_;
    }
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> LspMessageReader<Stream>::read_exact(
    char* out, std::size_t n) {
    std::size_t avail = std::min(n, end_ - pos_);
    std::memcpy(out, read_buffer_.data() + pos_, avail);
    pos_ += avail;
    out += avail;
    n -= avail;
    while (n > 0) {
        if (n >= read_buffer_.size()) {
            // Large remainders go straight into the body.
            auto [ec, got] = co_await boost::asio::async_read(
                stream_, boost::asio::buffer(out, n), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return ec;
            (void)got;
            co_return boost::system::error_code();
        }
        auto ec = co_await fill();
        if (ec) co_return ec;
        std::size_t take = std::min(n, end_);
        std::memcpy(out, read_buffer_.data(), take);
        pos_ = take;
        out += take;
        n -= take;
    }
    co_return boost::system::error_code();
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> LspMessageReader<Stream>::skip_exact(
    std::uint64_t n) {
    for (;;) {
        std::uint64_t take = std::min<std::uint64_t>(n, end_ - pos_);
        pos_ += static_cast<std::size_t>(take);
        n -= take;
        if (n == 0) co_return boost::system::error_code();
        auto ec = co_await fill();
        if (ec) co_return ec;
    }
}

template <class Stream>
boost::asio::awaitable<Result<std::optional<Message>>> LspMessageReader<Stream>::read() {
    if (!pending_.empty()) {
        Message m = pending_.take();
        TL_TRACE(span_.get(), tl::targets::server_transport, "<- " + name_,
                 tl::log::field("message", m));
        co_return std::optional<Message>(std::move(m));
    }

    if (skip_ > 0) {
        // The rest of a body refused at the last call.
        auto ec = co_await skip_exact(std::exchange(skip_, 0));
        if (ec) {
            if (framing::is_end_of_stream(ec)) co_return std::nullopt;
            co_return fail(tl::Error(ec.message()));
        }
    }

    framing::HeaderBlock block;
    for (;;) {
        LineEnd got = co_await read_line();
        if (got == LineEnd::EndOfStream) co_return std::nullopt;
        if (got == LineEnd::Failed) {
            co_return fail(tl::Error(last_error_.message()).context("parsing header"));
        }
        if (got == LineEnd::TooLong) {
            resync();
            co_return fail(framing::header_line_too_long().context("parsing header"));
        }
        bool end = false;
        auto st = framing::read_header_line(buffer_, block, end);
        if (!st) {
            resync();
            co_return fail(std::move(st.error()).context("parsing header"));
        }
        if (end) break;
    }

    std::uint64_t length = *block.content_length;
    if (length > framing::max_body_length) {
        // Refused at once, so that the caller hears of it now rather than after the body (which
        // may never come in full); the next call passes over the body first and so starts at the
        // next header block.
        skip_ = length;
        co_return fail(framing::body_too_long(length).context("parsing header"));
    }

    buffer_.resize(static_cast<std::size_t>(length));
    auto ec = co_await read_exact(buffer_.data(), buffer_.size());
    if (ec) {
        if (framing::is_end_of_stream(ec)) co_return std::nullopt;
        co_return fail(tl::Error(ec.message()));
    }
    auto m = framing::read_body(buffer_, pending_);
    // The memory of a large body is given back rather than kept for as long as the server runs.
    if (buffer_.capacity() > framing::keep_body_capacity) {
        std::string().swap(buffer_);
        buffer_.reserve(framing::initial_buffer_capacity);
    }
    if (!m) co_return fail(std::move(m.error()));
    co_return std::optional<Message>(std::move(*m));
}

template <class Stream>
std::size_t LspMessageWriter<Stream>::append(const Message& m) {
    TL_TRACE(span_.get(), tl::targets::server_transport, "-> " + name_, tl::log::field("message", m));
    // The body is written after room for the header its length is guessed to need (the message's
    // weight is within a few dozen bytes of it); the header then goes just before it, and a large
    // body moves only when the guess missed a digit.
    std::size_t start = buffer_.size();
    char header[framing::header_room];
    std::size_t room = framing::format_header(header, message_weight(m));
    buffer_.append(room, '\0');
    serialize_message(buffer_, m);
    std::size_t length = buffer_.size() - start - room;
    std::size_t header_length = framing::format_header(header, length);
    if (header_length != room) {
        if (header_length > room) buffer_.append(header_length - room, '\0');
        char* base = buffer_.data() + start;
        std::memmove(base + header_length, base + room, length);
    }
    std::memcpy(buffer_.data() + start, header, header_length);
    buffer_.resize(start + header_length + length);
    return buffer_.size();
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> LspMessageWriter<Stream>::flush() {
    if (buffer_.empty()) co_return boost::system::error_code();
    auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(buffer_),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    // A burst of large messages gives its memory back, so that an idle instance does not hold it.
    if (buffer_.capacity() > framing::keep_output_capacity) {
        std::string().swap(buffer_);
    } else {
        buffer_.clear();
    }
    co_return ec;
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> LspMessageWriter<Stream>::write(const Message& m) {
    append(m);
    co_return co_await flush();
}

template <class Stream>
boost::asio::awaitable<boost::system::error_code> LspMessageWriter<Stream>::write_all(std::span<const Message> batch) {
    for (const Message& m : batch) append(m);
    co_return co_await flush();
}

}  // namespace tl::lsp
