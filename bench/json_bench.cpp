// Parse plus serialise of the messages on the relay path: a ~1 KiB completion request and a
// didOpen carrying 100 KiB of source text. Boost.JSON's own parse/serialize is measured beside
// ours for comparison.

#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/json.hpp"
#include "protocol/message.hpp"

namespace {

using namespace tl::lsp;

// Source-like text: indentation with tabs, quotes, backslashes, non-ASCII, many lines.
std::string source_text(std::size_t size) {
    static const char* lines[] = {
        "#include \"protocol/message.hpp\"\n",
        "\tstd::string s = \"a \\\"quoted\\\" value\\n\";\n",
        "    for (int i = 0; i < n; ++i) { total += values[i] * 2; }  // sum — ünïcode\n",
        "\treturn fmt::format(\"{}:{}\", path, line);\n",
        "}\n\n",
    };
    std::string out;
    while (out.size() < size) {
        for (const char* l : lines) out += l;
    }
    out.resize(size);
    // Keep the cut from splitting a multi-byte character.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
    return out;
}

std::string completion_request() {
    boost::json::object params;
    params["textDocument"] = {{"uri", "file:///Users/dev/project/src/server/handlers/completion.cpp"}};
    params["position"] = {{"line", 128}, {"character", 17}};
    params["context"] = {{"triggerKind", 1}, {"triggerCharacter", "."}};
    params["triggerTs"] = 1734567890123;
    params["prefix"] = source_text(420);
    params["suffix"] = source_text(260);
    params["options"] = {{"maxTokens", 256}, {"temperature", 0.2}, {"stop", {"\n\n", "}"}}};
    boost::json::object msg{{"jsonrpc", "2.0"}, {"method", "code/get_completion"},
                            {"params", std::move(params)}, {"id", 4711}};
    return to_json_text(msg);
}

std::string did_open() {
    boost::json::object item{{"uri", "file:///Users/dev/project/src/big_file.cpp"},
                              {"languageId", "cpp"},
                              {"version", 3},
                              {"text", source_text(100 * 1024)}};
    boost::json::object msg{{"jsonrpc", "2.0"},
                            {"method", "textDocument/didOpen"},
                            {"params", {{"textDocument", std::move(item)}}}};
    return to_json_text(msg);
}

void parse_serialize(benchmark::State& state, const std::string& text) {
    std::string out;
    out.reserve(text.size() + 64);
    for (auto _ : state) {
        auto m = parse_message(text);
        out.clear();
        serialize_message(out, *m);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_only(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto m = parse_message(text);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void serialize_ours(benchmark::State& state, const std::string& text) {
    auto v = boost::json::parse(text);
    std::string out;
    for (auto _ : state) {
        out.clear();
        write_json(out, v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void serialize_boost(benchmark::State& state, const std::string& text) {
    auto v = boost::json::parse(text);
    for (auto _ : state) {
        std::string out = boost::json::serialize(v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void boost_parse_serialize(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = boost::json::parse(text);
        std::string out = boost::json::serialize(v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A small completion request as IDEs send them while typing (about 200 bytes).
std::string small_completion() {
    boost::json::object params;
    params["textDocument"] = {{"uri", "file:///Users/dev/project/src/main.cpp"}};
    params["position"] = {{"line", 128}, {"character", 17}};
    params["triggerTs"] = 1734567890123;
    boost::json::object msg{{"jsonrpc", "2.0"}, {"method", "code/get_completion"},
                            {"params", std::move(params)}, {"id", 4711}};
    return to_json_text(msg);
}

// A server's answer carrying 100 KiB of generated text.
std::string big_result() {
    boost::json::object item{{"insertText", source_text(100 * 1024)}, {"kind", 1}, {"score", 0.87}};
    boost::json::object msg{{"jsonrpc", "2.0"}, {"id", 4711},
                            {"result", {{"isIncomplete", false}, {"items", boost::json::array{std::move(item)}}}}};
    return to_json_text(msg);
}

const std::string& small_completion_text() {
    static const std::string t = small_completion();
    return t;
}
const std::string& big_result_text() {
    static const std::string t = big_result();
    return t;
}

const std::string& completion_text() {
    static const std::string t = completion_request();
    return t;
}
const std::string& did_open_text() {
    static const std::string t = did_open();
    return t;
}

void BM_SmallCompletion_ParseSerialize(benchmark::State& s) { parse_serialize(s, small_completion_text()); }
void BM_Result100K_ParseSerialize(benchmark::State& s) { parse_serialize(s, big_result_text()); }
void BM_Completion_ParseSerialize(benchmark::State& s) { parse_serialize(s, completion_text()); }
void BM_Completion_Parse(benchmark::State& s) { parse_only(s, completion_text()); }
void BM_Completion_SerializeOurs(benchmark::State& s) { serialize_ours(s, completion_text()); }
void BM_Completion_SerializeBoost(benchmark::State& s) { serialize_boost(s, completion_text()); }
void BM_Completion_BoostParseSerialize(benchmark::State& s) { boost_parse_serialize(s, completion_text()); }
void BM_DidOpen100K_ParseSerialize(benchmark::State& s) { parse_serialize(s, did_open_text()); }
void BM_DidOpen100K_Parse(benchmark::State& s) { parse_only(s, did_open_text()); }
void BM_DidOpen100K_SerializeOurs(benchmark::State& s) { serialize_ours(s, did_open_text()); }
void BM_DidOpen100K_SerializeBoost(benchmark::State& s) { serialize_boost(s, did_open_text()); }
void BM_DidOpen100K_BoostParseSerialize(benchmark::State& s) { boost_parse_serialize(s, did_open_text()); }

BENCHMARK(BM_SmallCompletion_ParseSerialize);
BENCHMARK(BM_Result100K_ParseSerialize);
BENCHMARK(BM_Completion_ParseSerialize);
BENCHMARK(BM_Completion_Parse);
BENCHMARK(BM_Completion_SerializeOurs);
BENCHMARK(BM_Completion_SerializeBoost);
BENCHMARK(BM_Completion_BoostParseSerialize);
BENCHMARK(BM_DidOpen100K_ParseSerialize);
BENCHMARK(BM_DidOpen100K_Parse);
BENCHMARK(BM_DidOpen100K_SerializeOurs);
BENCHMARK(BM_DidOpen100K_SerializeBoost);
BENCHMARK(BM_DidOpen100K_BoostParseSerialize);

}  // namespace

BENCHMARK_MAIN();
