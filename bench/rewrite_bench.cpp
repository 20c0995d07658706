// Rewriting cost on the relay path: one URI, and one whole "textDocument/hover" request, in
// single-user and multi-user mode. Run by hand; figures go into the review, not into tests.

#include <benchmark/benchmark.h>

#include "protocol/message.hpp"
#include "protocol/rewrite.hpp"

namespace {

constexpr std::string_view kUri = "file:///Users/someone/projects/tessaloom/src/protocol/rewrite.cpp";
constexpr std::string_view kHover =
    R"({"jsonrpc":"2.0","id":42,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///Users/someone/projects/tessaloom/src/protocol/rewrite.cpp"},"position":{"line":120,"character":17}}})";

const tl::lsp::FsConfig kSingle{"/data", "renderer", true};
const tl::lsp::FsConfig kMulti{"/data", "renderer", false};

const tl::lsp::FsConfig& mode(const benchmark::State& state) { return state.range(0) ? kMulti : kSingle; }

void BM_TransformUri(benchmark::State& state) {
    const auto& fs = mode(state);
    const std::optional<std::string> client_id;
    for (auto _ : state) {
        auto r = tl::lsp::transform_uri(kUri, client_id, fs);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(state.range(0) ? "multi-user" : "single-user");
}
BENCHMARK(BM_TransformUri)->Arg(0)->Arg(1);

// The rewrite of a parsed message. Each iteration starts from a copy of the message as the client
// sent it (its params are carried as text, so the copy is one short string, included in the
// figure).
void BM_ConvertHover(benchmark::State& state) {
    const auto& fs = mode(state);
    const std::optional<std::string> client_id;
    const tl::lsp::Message parsed = *tl::lsp::parse_message(kHover);
    for (auto _ : state) {
        tl::lsp::Message msg = parsed;
        auto st = tl::lsp::convert_client_message(msg, client_id, fs, {});
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(msg);
    }
    state.SetLabel(state.range(0) ? "multi-user" : "single-user");
}
BENCHMARK(BM_ConvertHover)->Arg(0)->Arg(1);

// A rewrite that finds nothing to change (a method without URIs), for the floor of the path.
void BM_ConvertNoUri(benchmark::State& state) {
    const std::optional<std::string> client_id;
    tl::lsp::Message msg = *tl::lsp::parse_message(
        R"({"jsonrpc":"2.0","id":7,"method":"code/get_model_list","params":{"a":1}})");
    for (auto _ : state) {
        auto st = tl::lsp::convert_client_message(msg, client_id, kSingle, {});
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_ConvertNoUri);

// The whole client-to-server path of a completion request carrying 100 KiB of source around the
// cursor: parse, rewrite the document URI, serialise.
void BM_Completion100K_ParseRewriteSerialize(benchmark::State& state) {
    const auto& fs = mode(state);
    const std::optional<std::string> client_id;
    std::string prefix;
    // Source text as JSON carries it: escaped tabs, quotes and line breaks, raw UTF-8.
    while (prefix.size() < 100 * 1024) prefix += R"(\tfor (int i = 0; i < n; ++i) { total += \"x\\n\"; }  // ü\n)";
    const std::string text = R"({"jsonrpc":"2.0","id":42,"method":"code/get_completion","params":{"textDocument":{"uri":")" +
                             std::string(kUri) + R"("},"position":{"line":120,"character":17},"prefix":")" + prefix +
                             R"(","triggerTs":1734567890123}})";
    if (!tl::lsp::parse_message(text)) {
        state.SkipWithError("the request does not parse");
        return;
    }
    std::string out;
    for (auto _ : state) {
        auto msg = tl::lsp::parse_message(text);
        auto st = tl::lsp::convert_client_message(*msg, client_id, fs, {});
        benchmark::DoNotOptimize(st);
        out.clear();
        tl::lsp::serialize_message(out, *msg);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) ? "multi-user" : "single-user");
}
BENCHMARK(BM_Completion100K_ParseRewriteSerialize)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
