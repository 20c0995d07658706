// The framing reader over an in-memory stream that hands the input out in pieces of changing
// size: every call must make progress, end the stream cleanly, and give messages that serialise.
//
// Input: the first byte picks how the stream is cut (its bits seed the piece sizes); the rest is
// what the server wrote.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fuzz_check.hpp"
#include "protocol/framing.hpp"

namespace {

namespace asio = boost::asio;

// An asynchronous read stream over a fixed text; each read gives at most the next piece size.
class PieceStream {
public:
    using executor_type = asio::any_io_executor;

    PieceStream(executor_type ex, std::string_view data, std::uint32_t cut) : ex_(std::move(ex)), data_(data), cut_(cut) {}

    executor_type get_executor() const { return ex_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& bufs) {
                std::size_t n = 0;
                boost::system::error_code ec;
                if (pos_ == data_.size()) {
                    ec = asio::error::eof;
                } else {
                    std::size_t limit = next_piece();
                    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && limit > 0;
                         ++it) {
                        asio::mutable_buffer b = *it;
                        std::size_t take = std::min({b.size(), limit, data_.size() - pos_});
                        std::memcpy(b.data(), data_.data() + pos_, take);
                        pos_ += take;
                        n += take;
                        limit -= take;
                    }
                }
                auto ex = asio::get_associated_executor(handler, ex_);
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

private:
    // Pieces of 1 to 4096 bytes, mostly small, from a little generator seeded by the input.
    std::size_t next_piece() {
        cut_ = cut_ * 1103515245u + 12345u;
        std::uint32_t r = cut_ >> 8;
        switch (r % 4) {
            case 0: return 1 + r % 3;
            case 1: return 1 + r % 64;
            case 2: return 1 + r % 4096;
            default: return 8192;
        }
    }

    executor_type ex_;
    std::string_view data_;
    std::uint32_t cut_;
    std::size_t pos_ = 0;
};

// Reads until the end of the stream. Every call consumes input or ends the stream, so more calls
// than bytes (plus the messages a batch may hold) would mean the reader is stuck.
asio::awaitable<void> read_to_end(tl::lsp::LspMessageReader<PieceStream>& reader, std::size_t input_size,
                                  bool& ended) {
    const std::size_t limit = 2 * input_size + 16;
    for (std::size_t calls = 0; calls < limit; ++calls) {
        auto r = co_await tl::lsp::read_lsp_message(reader);
        if (!r) {
            TL_FUZZ_CHECK(!r.error().report().empty(), "empty error");
            continue;
        }
        if (!*r) {
            ended = true;
            co_return;
        }
        std::string out;
        tl::lsp::serialize_message(out, **r);
        auto again = tl::lsp::parse_message(out);
        TL_FUZZ_CHECK(again.has_value(), out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    asio::io_context io;
    tl::lsp::LspMessageReader<PieceStream> reader(PieceStream(io.get_executor(), text, data[0]), "server");
    bool ended = false;
    asio::co_spawn(io, read_to_end(reader, text.size(), ended), asio::detached);
    io.run();
    TL_FUZZ_CHECK(ended, text);
    return 0;
}
