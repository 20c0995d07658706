// Relay benchmark: WebSocket clients -> tessaloom-proxy -> stand-in ide-aiserver and back.
//
// Starts the real proxy on a free loopback port with the stand-in server (which answers every
// request at once), then measures with its own WebSocket load client:
//   1. round-trip latency, one client, strict ping-pong, ~1 KiB "code/get_completion" requests,
//      and the same with ~100 KiB params (half the time);
//   2. throughput, 8 clients (each its own instance), 32 requests outstanding per client, ~1 KiB;
//   3. the same with ~100 KiB params (the stand-in echoes them, so both directions carry them);
// and the proxy's CPU time per phase and its peak resident memory (VmHWM). The CPU time is the
// proxy's alone: the stand-in servers and this client are separate processes.
//
// The proxy runs with TESSALOOM_LOG=info and the clients send no userId, so no per-message log
// line and no monitoring report is produced; only the relay itself is measured.
//
// Run by hand: ./build/bench_relay_bench [seconds-per-phase] (default 5, at most 30). Every phase
// is bounded in time; a default run takes about half a minute. Traffic stays on 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

extern char** environ;

namespace {

// --- the proxy process ---------------------------------------------------------------------------

std::uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool is_listening(std::uint16_t port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local.substr(local.rfind(':') + 1) == wanted && state == "0A") return true;
    }
    return false;
}

class ProxyProcess {
public:
    explicit ProxyProcess(std::uint16_t port) : port_(port) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;

        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (entry.starts_with("ZELKO_") || entry.starts_with("STANDIN_") || entry.starts_with("TESSALOOM_LOG=") ||
                entry.starts_with("HOST0=") || entry.starts_with("PORT="))
                continue;
            env_text.emplace_back(entry);
        }
        env_text.push_back("AI_NATIVE_ENV=desktop");
        // On the desktop product the instance key is the client's sessionID.
        env_text.push_back("ZELKO_PRODUCT_TYPE=desktop");
        env_text.push_back("NO_COLOR=1");
        // What a deployment runs with: no per-message lines.
        env_text.push_back("TESSALOOM_LOG=info");
        env_text.push_back(std::string("ZELKO_ELECTRON_PATH=") + TL_STANDIN_BIN);
        // The stand-in keeps no record of the megabytes that pass through it.
        env_text.push_back("STANDIN_RECORD=0");
        std::vector<std::string> argv_text{TL_PROXY_BIN, "--port", std::to_string(port)};

        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string dir = dir_.string();
        std::string log = (dir_ / "proxy.log").string();

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        auto deadline = Clock::now() + 10s;
        while (!is_listening(port)) {
            if (Clock::now() > deadline) throw std::runtime_error("proxy did not start listening");
            std::this_thread::sleep_for(10ms);
        }
    }

    ~ProxyProcess() {
        ::kill(pid_, SIGINT);
        int status = 0;
        auto deadline = Clock::now() + 5s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    pid_t pid() const { return pid_; }

    // User plus system CPU time of the proxy itself, in seconds.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        // After the command name: state is field 3, utime 14 and stime 15.
        double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // The end of the proxy's output, to show why a phase failed.
    std::string log_tail(std::size_t lines) const {
        std::ifstream in(dir_ / "proxy.log");
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        std::string out;
        for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
        return out;
    }

    // Peak resident set size in KiB.
    long peak_rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
        return -1;
    }

    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return -1;
    }

private:
    std::uint16_t port_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// --- load client ---------------------------------------------------------------------------------

using Ws = websocket::stream<beast::tcp_stream>;

// A "code/get_completion" request body without its id: the text before and after the id.
struct RequestTemplate {
    std::string head = R"({"jsonrpc":"2.0","id":)";
    std::string tail;
    std::size_t size(std::int64_t id) const { return head.size() + std::to_string(id).size() + tail.size(); }
    std::string with_id(std::int64_t id) const { return head + std::to_string(id) + tail; }
};

RequestTemplate completion_request(std::size_t approx_bytes) {
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    json::object params{
        {"textDocument", json::object{{"uri", "file:///workspace/bench/src/main.ts"}}},
        {"position", json::object{{"line", 42}, {"character", 17}}},
        {"triggerTs", now_ms},
        {"prefix", ""},
    };
    RequestTemplate t;
    std::size_t overhead = t.head.size() + json::serialize(params).size() + 50;
    std::string filler;
    while (filler.size() + overhead < approx_bytes) filler += "let value = compute(); ";
    params["prefix"] = filler;
    t.tail = R"(,"method":"code/get_completion","params":)" + json::serialize(params) + "}";
    return t;
}

asio::awaitable<void> connect_client(Ws& ws, std::uint16_t port, const std::string& session) {
    auto& sock = beast::get_lowest_layer(ws);
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    sock.socket().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator(
        [session](websocket::request_type& req) { req.set("x-zelko-client-id", "bench-" + session); }));
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", asio::use_awaitable);
    ws.text(true);
    json::object init{{"jsonrpc", "2.0"},
                      {"id", 0},
                      {"method", "initialize"},
                      {"params", json::object{{"processId", nullptr},
                                              {"clientInfo", json::object{{"xAppId", "bench"},
                                                                          {"sessionID", session}}}}}};
    co_await ws.async_write(asio::buffer(json::serialize(init)), asio::use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    auto answer = json::parse(beast::buffers_to_string(buf.data()));
    if (!answer.as_object().contains("result"))
        throw std::runtime_error("initialize failed: " + json::serialize(answer));
}

struct PhaseTotals {
    std::uint64_t requests = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::vector<double> latencies_us;
};

// One client, one request at a time.
asio::awaitable<void> ping_pong(std::uint16_t port, std::string session, const RequestTemplate& req,
                                Clock::duration length, std::int64_t warm_up, PhaseTotals& totals) {
    Ws ws(co_await asio::this_coro::executor);
    ws.read_message_max(64 * 1024 * 1024);
    co_await connect_client(ws, port, session);
    beast::flat_buffer buf;
    auto end = Clock::now() + length;
    for (std::int64_t id = 1; id <= 100000 && Clock::now() < end; ++id) {
        std::string text = req.with_id(id);
        auto start = Clock::now();
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
        co_await ws.async_read(buf, asio::use_awaitable);
        auto took = Clock::now() - start;
        if (id == 1) {
            auto answer = json::parse(beast::buffers_to_string(buf.data())).as_object();
            if (answer.at("id") != json::value(id) || !answer.contains("result"))
                throw std::runtime_error("unexpected answer: " + json::serialize(answer));
        }
        if (id > warm_up)
            totals.latencies_us.push_back(std::chrono::duration<double, std::micro>(took).count());
        totals.bytes_sent += text.size();
        totals.bytes_received += buf.size();
        buf.consume(buf.size());
        ++totals.requests;
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

// One client keeping `window` requests outstanding until the phase ends, then draining.
asio::awaitable<void> pipelined(std::uint16_t port, std::string session, const RequestTemplate& req,
                                std::size_t window, Clock::time_point start, Clock::time_point end,
                                PhaseTotals& totals) {
    auto ex = co_await asio::this_coro::executor;
    Ws ws(ex);
    ws.read_message_max(64 * 1024 * 1024);
    co_await connect_client(ws, port, session);
    asio::steady_timer wait_start(ex, start);
    co_await wait_start.async_wait(asio::use_awaitable);

    std::size_t outstanding = 0;
    asio::steady_timer room(ex, Clock::time_point::max());

    // After its last request the sender sends "$/ping": the proxy answers it with "$/pong" on its
    // own, so the reader knows when nothing more is coming.
    bool pong_seen = false;
    auto sender = [&]() -> asio::awaitable<void> {
        std::int64_t id = 0;
        while (Clock::now() < end) {
            while (outstanding >= window) {
                room.expires_at(Clock::time_point::max());
                boost::system::error_code ignored;
                co_await room.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            std::string text = req.with_id(++id);
            ++outstanding;
            co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
            if (Clock::now() <= end) totals.bytes_sent += text.size();
        }
        std::string ping = R"({"jsonrpc":"2.0","method":"$/ping","params":{}})";
        co_await ws.async_write(asio::buffer(ping), asio::use_awaitable);
    };
    auto reader = [&]() -> asio::awaitable<void> {
        beast::flat_buffer buf;
        while (!pong_seen || outstanding > 0) {
            co_await ws.async_read(buf, asio::use_awaitable);
            if (buf.size() < 200 && beast::buffers_to_string(buf.data()).find("$/pong") != std::string::npos) {
                pong_seen = true;
            } else {
                // Only what arrives inside the measured window counts; the drain after it does not.
                if (Clock::now() <= end) {
                    totals.bytes_received += buf.size();
                    ++totals.requests;
                }
                --outstanding;
                room.cancel();
            }
            buf.consume(buf.size());
        }
    };
    co_await (sender() && reader());
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

void run(asio::io_context& ioc, asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { failure = e; });
    ioc.restart();
    ioc.run();
    if (failure) std::rethrow_exception(failure);
}

void throughput_phase(ProxyProcess& proxy, std::uint16_t port, const char* label, std::size_t bytes,
                      int clients, std::size_t window, Clock::duration length) {
    asio::io_context ioc;
    RequestTemplate req = completion_request(bytes);
    std::vector<PhaseTotals> totals(static_cast<std::size_t>(clients));
    // Everyone connects (starting its instance) before the clock starts.
    auto start = Clock::now() + 3s;
    auto end = start + length;
    static int round = 0;
    ++round;
    for (int c = 0; c < clients; ++c) {
        asio::co_spawn(ioc,
                       pipelined(port, "bench-" + std::to_string(round) + "-" + std::to_string(c), req, window,
                                 start, end, totals[static_cast<std::size_t>(c)]),
                       [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       });
    }
    double cpu_before = 0;
    asio::steady_timer mark(ioc, start);
    mark.async_wait([&](boost::system::error_code) { cpu_before = proxy.cpu_seconds(); });
    double cpu_after = 0;
    asio::steady_timer mark_end(ioc, end);
    mark_end.async_wait([&](boost::system::error_code) { cpu_after = proxy.cpu_seconds(); });
    ioc.run();

    PhaseTotals sum;
    for (const auto& t : totals) {
        sum.requests += t.requests;
        sum.bytes_sent += t.bytes_sent;
        sum.bytes_received += t.bytes_received;
    }
    double secs = std::chrono::duration<double>(length).count();
    double cpu = cpu_after - cpu_before;
    std::printf("%s: %d clients x %zu outstanding, request %zu B, %.1f s\n", label, clients, window,
                req.size(1), secs);
    std::printf("  %.0f requests/s, client->proxy %.1f MB/s, proxy->client %.1f MB/s\n",
                static_cast<double>(sum.requests) / secs, static_cast<double>(sum.bytes_sent) / secs / 1e6,
                static_cast<double>(sum.bytes_received) / secs / 1e6);
    std::printf("  proxy CPU %.2f s (%.0f%% of one core), %.1f us per request, RSS now %ld KiB\n", cpu,
                100 * cpu / secs, sum.requests ? 1e6 * cpu / static_cast<double>(sum.requests) : 0.0,
                proxy.rss_kib());
}

void latency_phase(ProxyProcess& proxy, std::uint16_t port, const char* label, std::size_t bytes,
                   std::int64_t warm_up, Clock::duration length) {
    asio::io_context ioc;
    PhaseTotals totals;
    RequestTemplate req = completion_request(bytes);
    double cpu_before = proxy.cpu_seconds();
    auto t0 = Clock::now();
    run(ioc, ping_pong(port, std::string("bench-") + label, req, length, warm_up, totals));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = proxy.cpu_seconds() - cpu_before;
    std::printf("%s: 1 client, ping-pong, request %zu B, %llu round trips (first %lld not measured)\n", label,
                req.size(1), static_cast<unsigned long long>(totals.requests), static_cast<long long>(warm_up));
    std::printf("  p50 %.1f us, p99 %.1f us, max %.1f us\n", percentile(totals.latencies_us, 0.50),
                percentile(totals.latencies_us, 0.99), percentile(totals.latencies_us, 1.0));
    std::printf("  proxy CPU %.2f s over %.1f s, %.1f us per round trip\n", cpu, secs,
                totals.requests ? 1e6 * cpu / static_cast<double>(totals.requests) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    double phase_secs = argc > 1 ? std::atof(argv[1]) : 5.0;
    phase_secs = std::clamp(phase_secs, 1.0, 30.0);
    auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_secs));
    std::uint16_t port = free_port();
    std::unique_ptr<ProxyProcess> started;
    try {
        started = std::make_unique<ProxyProcess>(port);
        ProxyProcess& proxy = *started;
        std::printf("relay benchmark: proxy pid %d on 127.0.0.1:%u, %.0f s per throughput phase\n",
                    static_cast<int>(proxy.pid()), port, phase_secs);
        std::fflush(stdout);

        latency_phase(proxy, port, "latency 1 KiB", 1024, 200, length);
        latency_phase(proxy, port, "latency 100 KiB", 100 * 1024, 10, length / 2);
        throughput_phase(proxy, port, "throughput 1 KiB", 1024, 8, 32, length);
        throughput_phase(proxy, port, "throughput 100 KiB", 100 * 1024, 8, 32, length);
        std::printf("proxy peak RSS (VmHWM): %ld KiB\n", proxy.peak_rss_kib());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay benchmark failed: %s\n", e.what());
        if (started) std::fprintf(stderr, "proxy output ends:\n%s", started->log_tail(30).c_str());
        return 1;
    }
    return 0;
}
