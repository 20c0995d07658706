// Reading 10,000 Content-Length framed messages from memory: the header parsing, body reads and
// message parsing of the stdout dispatcher's path, without a kernel pipe in the way.

#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "protocol/framing.hpp"

namespace {

namespace asio = boost::asio;
using namespace tl::lsp;

// A readable stream over a string in memory; each read completes through the executor, like a
// pipe read whose data is already there.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    MemoryStream(executor_type ex, const std::string& data) : ex_(std::move(ex)), data_(&data) {}

    executor_type get_executor() const { return ex_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                std::size_t n = asio::buffer_copy(b, asio::buffer(data_->data() + pos_, data_->size() - pos_));
                pos_ += n;
                boost::system::error_code ec;
                if (n == 0) ec = asio::error::eof;
                auto ex = asio::get_associated_executor(handler, ex_);
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

private:
    executor_type ex_;
    const std::string* data_;
    std::size_t pos_ = 0;
};

std::string framed_stream(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string body;
        if (i % 2 == 0) {
            body = R"({"jsonrpc":"2.0","result":{"items":[{"insertText":"std::vector<int> values;\n\tvalues.push_back(1);","score":0.87,"range":{"start":{"line":12,"character":4},"end":{"line":12,"character":9}}}],"isIncomplete":false},"id":"port:51234:n:)" +
                   std::to_string(i) + R"("})";
        } else {
            body = R"({"jsonrpc":"2.0","method":"$/progress","params":{"token":"index","value":{"kind":"report","percentage":42,"message":"indexing src/protocol"}}})";
        }
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return out;
}

void BM_ReadFramed10k(benchmark::State& state) {
    constexpr std::size_t count = 10000;
    const std::string data = framed_stream(count);
    for (auto _ : state) {
        asio::io_context io;
        LspMessageReader<MemoryStream> reader(MemoryStream(io.get_executor(), data), "server");
        std::size_t got = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto r = co_await read_lsp_message(reader);
                    if (!r || !*r) break;
                    ++got;
                }
            },
            asio::detached);
        io.run();
        if (got != count) state.SkipWithError("lost messages");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_ReadFramed10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
