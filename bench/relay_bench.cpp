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
//
// Two scale phases run on their own, each in place of the default run, chosen by a switch:
//
//   ./build/bench_relay_bench --idle-scale [--clients N] [--instances M]   (defaults 10000, 50)
//       N clients connect and initialise, spread evenly over M instances (one sessionID and one
//       x-zelko-client-id, and so one server child, per instance), then stay idle. The M clients
//       that start the instances go first; after a one-second pause the proxy's VmRSS is read, and
//       the other N - M clients follow. Reports the time to connect and initialise them (first
//       connect to last initialize answer, the pause left out), the
//       proxy's VmRSS at start, with the M instances up and after all N clients have idled for a
//       few seconds, and from these the RSS per idle client; then checks that every client still
//       gets its "$/pong". Each client holds a descriptor here and one in the proxy: the soft
//       open-file limit of this process is raised to the hard one (the proxy raises its own), and
//       the phase refuses to start when either is too small for N.
//
//   ./build/bench_relay_bench --fanout [--clients N] [--repeats R]   (defaults 1000, 5)
//       N clients of one instance, all initialised. R times, one of them has the stand-in emit one
//       notification ("test/emit"), which the proxy passes on to every client of the instance.
//       Reports for each repetition the time from sending the command until the first, the
//       median and the last client had it.
//
// In both, the clients run on a few threads of their own with at most 256 handshakes in flight
// (the proxy listens with a backlog of 1024), so that neither this program nor the accept queue
// is what is measured. Only the proxy's own VmRSS counts, not that of its server children.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A process as /proc/<pid>/stat shows it; the start time tells a reused pid apart.
struct ProcInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::string start;
};

std::optional<ProcInfo> read_proc(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // After the command name: state is field 3, the parent 4 and the start time 22.
    if (fields.size() < 20) return std::nullopt;
    return ProcInfo{pid, static_cast<pid_t>(std::stol(fields[1])), fields[0].empty() ? '?' : fields[0][0], fields[19]};
}

bool still_running(const ProcInfo& p) {
    auto now = read_proc(p.pid);
    return now && now->start == p.start && now->state != 'Z';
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
        // The server children end with their input when the proxy goes; any that outlives it by
        // more than a few seconds is ended here, by its pid.
        std::vector<ProcInfo> servers = children();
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
        auto servers_deadline = Clock::now() + 5s;
        while (std::any_of(servers.begin(), servers.end(), still_running) && Clock::now() < servers_deadline)
            std::this_thread::sleep_for(10ms);
        for (const auto& s : servers)
            if (still_running(s)) ::kill(s.pid, SIGKILL);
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

    // The proxy's running children (its servers).
    std::vector<ProcInfo> children() const {
        std::vector<ProcInfo> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            auto p = read_proc(static_cast<pid_t>(std::stol(name)));
            if (p && p->parent == pid_ && p->state != 'Z') found.push_back(*p);
        }
        return found;
    }

    std::size_t open_files() const {
        std::error_code ec;
        std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
        return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
    }

    // The proxy's soft limit on open files (0 when unreadable, SIZE_MAX when unlimited).
    std::size_t open_file_limit() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("Max open files")) continue;
            std::istringstream f(line.substr(14));
            std::string soft;
            f >> soft;
            if (soft == "unlimited") return SIZE_MAX;
            return static_cast<std::size_t>(std::stoull(soft));
        }
        return 0;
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

// --- many clients --------------------------------------------------------------------------------

constexpr std::size_t kClientThreads = 4;
constexpr std::size_t kHandshakesInFlight = 256;
constexpr auto kIdleFor = 5s;

// How far a group of tasks on the client threads has come.
struct Progress {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::mutex mutex;
    std::string first_error;

    void fail(std::string what) {
        failed.fetch_add(1);
        std::lock_guard lock(mutex);
        if (first_error.empty()) first_error = std::move(what);
    }

    // Waits until `target` tasks have finished; throws when that takes past the deadline or any
    // of them failed.
    void wait(std::size_t target, Clock::time_point deadline, const std::string& what) {
        while (done.load() < target) {
            if (Clock::now() > deadline) {
                std::lock_guard lock(mutex);
                throw std::runtime_error(what + ": only " + std::to_string(done.load()) + " of " +
                                         std::to_string(target) + " done within the time bound" +
                                         (first_error.empty() ? "" : "; first failure: " + first_error));
            }
            std::this_thread::sleep_for(2ms);
        }
        if (failed.load() > 0) {
            std::lock_guard lock(mutex);
            throw std::runtime_error(what + ": " + std::to_string(failed.load()) + " of " + std::to_string(target) +
                                     " failed; the first: " + first_error);
        }
    }
};

void note_latest(std::atomic<Clock::rep>& latest, Clock::time_point t) {
    Clock::rep v = t.time_since_epoch().count();
    Clock::rep seen = latest.load();
    while (seen < v && !latest.compare_exchange_weak(seen, v)) {
    }
}

struct ConnectJob {
    std::uint16_t port = 0;
    std::size_t last = 0;
    std::function<std::string(std::size_t)> session_of;
    std::vector<std::unique_ptr<Ws>>* slots = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<Clock::rep> latest{0};
    Progress progress;
};

// Takes the next client to connect until none is left; as many of these run as handshakes may be
// in flight.
asio::awaitable<void> connect_worker(std::shared_ptr<ConnectJob> job) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::size_t i = job->next.fetch_add(1);
        if (i >= job->last) co_return;
        auto ws = std::make_unique<Ws>(ex);
        std::string session = job->session_of(i);
        std::string failure;
        try {
            co_await connect_client(*ws, job->port, session);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) {
            note_latest(job->latest, Clock::now());
            (*job->slots)[i] = std::move(ws);
        } else {
            job->progress.fail("client " + std::to_string(i) + ": " + failure);
        }
        job->progress.done.fetch_add(1);
    }
}

// Waits for "$/pong", the proxy's own answer to "$/ping".
asio::awaitable<void> ping_check(Ws& ws, std::size_t index, std::shared_ptr<Progress> progress) {
    static const std::string ping = R"({"jsonrpc":"2.0","method":"$/ping","params":{}})";
    std::string failure;
    try {
        co_await ws.async_write(asio::buffer(ping), asio::use_awaitable);
        beast::flat_buffer buf;
        for (;;) {
            co_await ws.async_read(buf, asio::use_awaitable);
            if (beast::buffers_to_string(buf.data()).find("$/pong") != std::string::npos) break;
            buf.consume(buf.size());
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) progress->fail("client " + std::to_string(index) + ": " + failure);
    progress->done.fetch_add(1);
}

// Many WebSocket clients on a few threads of their own.
class ClientPool {
public:
    explicit ClientPool(std::size_t count) : clients_(count) {
        for (std::size_t t = 0; t < kClientThreads; ++t) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
    }
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;
    ~ClientPool() { shut_down(); }

    std::size_t size() const { return clients_.size(); }
    // Only for connected clients, and only on their own executor.
    Ws& client(std::size_t i) { return *clients_.at(i); }

    // Connects and initialises clients [first, last); `session_of` names each one's instance.
    // Returns when the last has its initialize answer; throws when one fails or the deadline passes.
    Clock::time_point connect(std::size_t first, std::size_t last, std::uint16_t port,
                              std::function<std::string(std::size_t)> session_of, Clock::time_point deadline,
                              const std::string& what) {
        auto job = std::make_shared<ConnectJob>();
        job->port = port;
        job->last = last;
        job->session_of = std::move(session_of);
        job->slots = &clients_;
        job->next = first;
        std::size_t workers = std::min(kHandshakesInFlight, last - first);
        for (std::size_t w = 0; w < workers; ++w)
            asio::co_spawn(*contexts_[w % contexts_.size()], connect_worker(job), asio::detached);
        job->progress.wait(last - first, deadline, what);
        return Clock::time_point(Clock::duration(job->latest.load()));
    }

    // Every client sends "$/ping" and waits for its "$/pong"; throws unless all have it in time.
    void check_alive(Clock::time_point deadline) {
        auto progress = std::make_shared<Progress>();
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            Ws& ws = *clients_[i];
            asio::co_spawn(ws.get_executor(), ping_check(ws, i, progress), asio::detached);
        }
        progress->wait(clients_.size(), deadline, "\"$/ping\" after idling");
    }

    // Stops the client threads before the clients go, so that nothing runs on a closed stream.
    void shut_down() {
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        clients_.clear();
        guards_.clear();
        contexts_.clear();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::unique_ptr<Ws>> clients_;
    std::vector<std::thread> threads_;
};

// Raises this process's soft limit on open files to the hard one; throws when even that is short
// of `needed`.
void raise_open_file_limit(std::size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        throw std::runtime_error("this process may open " + std::to_string(limit.rlim_cur) + " files, " +
                                 std::to_string(needed) + " are needed: run with fewer --clients");
}

// The proxy needs a descriptor per client and a few per server, besides its own.
void check_proxy_open_file_limit(const ProxyProcess& proxy, std::size_t clients, std::size_t instances) {
    std::size_t needed = clients + 8 * instances + 64;
    std::size_t limit = proxy.open_file_limit();
    if (limit < needed)
        throw std::runtime_error("the proxy may open " + std::to_string(limit) + " files, " + std::to_string(needed) +
                                 " are needed: run with fewer --clients");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void idle_scale_phase(ProxyProcess& proxy, std::uint16_t port, std::size_t clients, std::size_t instances) {
    raise_open_file_limit(clients + 256);
    check_proxy_open_file_limit(proxy, clients, instances);
    std::printf("idle scale: %zu clients over %zu instances (%zu client threads, at most %zu handshakes in flight)\n",
                clients, instances, kClientThreads, kHandshakesInFlight);
    std::fflush(stdout);
    long rss_start = proxy.rss_kib();

    ClientPool pool(clients);
    auto session_of = [instances](std::size_t i) { return "scale-" + std::to_string(i % instances); };
    // Clients 0 .. instances-1 each start their instance.
    auto t0 = Clock::now();
    auto up = pool.connect(0, instances, port, session_of, t0 + 60s, "starting the instances");
    // A moment for the start-up work of the instances to be done before the reading.
    std::this_thread::sleep_for(1s);
    std::size_t servers = proxy.children().size();
    long rss_instances = proxy.rss_kib();
    std::printf("  %zu clients starting %zu instances: %.3f s (server children running: %zu)\n", instances, instances,
                seconds(up - t0), servers);
    std::fflush(stdout);

    std::size_t further = clients - instances;
    auto t1 = Clock::now();
    auto bound = t1 + 60s + std::chrono::milliseconds(10 * static_cast<std::int64_t>(further));
    auto all = further > 0 ? pool.connect(instances, clients, port, session_of, bound, "connecting the clients") : t1;
    double rest_secs = seconds(all - t1);
    std::printf("  %zu further clients: %.3f s (%.0f clients/s)\n", further, rest_secs,
                rest_secs > 0 ? static_cast<double>(further) / rest_secs : 0.0);
    std::printf("  all %zu connected and initialised in %.3f s (first connect to last initialize answer, not "
                "counting the pause for the reading after the instances were up)\n",
                clients, seconds(up - t0) + rest_secs);
    std::fflush(stdout);

    std::this_thread::sleep_for(kIdleFor);
    long rss_idle = proxy.rss_kib();
    std::size_t files = proxy.open_files();
    std::printf("  proxy VmRSS: %ld KiB at start, %ld KiB with the %zu instances up (one client each), %ld KiB with "
                "all %zu clients idle for %lld s\n",
                rss_start, rss_instances, instances, rss_idle, clients,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdleFor).count()));
    if (further > 0)
        std::printf("  RSS per idle client: %.2f KiB ((idle - instances up) / %zu further clients)\n",
                    static_cast<double>(rss_idle - rss_instances) / static_cast<double>(further), further);
    std::printf("  RSS per client counted from the start, instances included: %.2f KiB ((idle - start) / %zu)\n",
                static_cast<double>(rss_idle - rss_start) / static_cast<double>(clients), clients);
    std::printf("  proxy open files: %zu (soft limit %zu)\n", files, proxy.open_file_limit());
    std::fflush(stdout);

    pool.check_alive(Clock::now() + 60s);
    std::printf("  every client still answered: \"$/pong\" for all %zu\n", clients);
}

struct FanoutState {
    FanoutState(std::size_t rounds, std::size_t clients)
        : arrivals(rounds, std::vector<Clock::time_point>(clients)),
          received(std::make_unique<std::atomic<std::size_t>[]>(rounds)) {}
    // arrivals[round][client], each written by the client's own thread before `received` counts it.
    std::vector<std::vector<Clock::time_point>> arrivals;
    std::unique_ptr<std::atomic<std::size_t>[]> received;
    Progress failures;
};

constexpr std::string_view kFanoutMethod = "bench/fanout";

// Reads everything that comes to one client, noting when each round's notification arrived.
asio::awaitable<void> fanout_reader(Ws& ws, std::size_t index, std::shared_ptr<FanoutState> state) {
    beast::flat_buffer buf;
    for (;;) {
        boost::system::error_code ec;
        co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            state->failures.fail("client " + std::to_string(index) + " read: " + ec.message());
            co_return;
        }
        auto now = Clock::now();
        std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (text.find(kFanoutMethod) == std::string::npos) continue;
        boost::system::error_code parse_ec;
        json::value message = json::parse(text, parse_ec);
        const json::value* round = nullptr;
        if (!parse_ec && message.is_object())
            if (const auto* params = message.as_object().if_contains("params"); params && params->is_object())
                round = params->as_object().if_contains("round");
        if (!round || !round->is_int64() || round->as_int64() < 0 ||
            static_cast<std::size_t>(round->as_int64()) >= state->arrivals.size()) {
            state->failures.fail("client " + std::to_string(index) + " got an unexpected notification: " + text);
            continue;
        }
        auto r = static_cast<std::size_t>(round->as_int64());
        state->arrivals[r][index] = now;
        state->received[r].fetch_add(1, std::memory_order_release);
    }
}

asio::awaitable<void> send_command(Ws& ws, std::string text, std::shared_ptr<std::atomic<Clock::rep>> sent_at,
                                   std::shared_ptr<Progress> progress) {
    std::string failure;
    try {
        sent_at->store(Clock::now().time_since_epoch().count());
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) progress->fail("sending the command: " + failure);
    progress->done.fetch_add(1);
}

void fanout_phase(ProxyProcess& proxy, std::uint16_t port, std::size_t clients, std::size_t repeats) {
    raise_open_file_limit(clients + 256);
    check_proxy_open_file_limit(proxy, clients, 1);
    std::printf("fan-out: %zu clients of one instance, %zu repetitions (%zu client threads)\n", clients, repeats,
                kClientThreads);
    std::fflush(stdout);

    ClientPool pool(clients);
    auto session_of = [](std::size_t) { return std::string("fanout"); };
    auto t0 = Clock::now();
    pool.connect(0, 1, port, session_of, t0 + 30s, "starting the instance");
    auto all = pool.connect(1, clients, port, session_of, Clock::now() + 60s + std::chrono::milliseconds(10 * static_cast<std::int64_t>(clients)), "connecting the clients");
    std::printf("  %zu clients connected and initialised in %.3f s\n", clients, seconds(all - t0));
    std::fflush(stdout);

    auto state = std::make_shared<FanoutState>(repeats, clients);
    for (std::size_t i = 0; i < clients; ++i) {
        Ws& ws = pool.client(i);
        asio::co_spawn(ws.get_executor(), fanout_reader(ws, i, state), asio::detached);
    }
    std::this_thread::sleep_for(200ms);

    std::vector<double> lasts;
    for (std::size_t r = 0; r < repeats; ++r) {
        json::object note{{"jsonrpc", "2.0"},
                          {"method", kFanoutMethod},
                          {"params", json::object{{"round", static_cast<std::int64_t>(r)}}}};
        json::object command{{"jsonrpc", "2.0"}, {"method", "test/emit"}, {"params", json::array{note}}};
        auto sent_at = std::make_shared<std::atomic<Clock::rep>>(0);
        auto sent = std::make_shared<Progress>();
        Ws& sender = pool.client(0);
        asio::co_spawn(sender.get_executor(), send_command(sender, json::serialize(command), sent_at, sent),
                       asio::detached);
        auto deadline = Clock::now() + 30s;
        sent->wait(1, deadline, "round " + std::to_string(r + 1));
        while (state->received[r].load(std::memory_order_acquire) < clients) {
            if (state->failures.failed.load() > 0) {
                std::lock_guard lock(state->failures.mutex);
                throw std::runtime_error("round " + std::to_string(r + 1) + ": " + state->failures.first_error);
            }
            if (Clock::now() > deadline)
                throw std::runtime_error("round " + std::to_string(r + 1) + ": only " +
                                         std::to_string(state->received[r].load()) + " of " + std::to_string(clients) +
                                         " clients had the notification within 30 s");
            std::this_thread::sleep_for(1ms);
        }
        Clock::time_point start(Clock::duration(sent_at->load()));
        std::vector<double> ms;
        ms.reserve(clients);
        for (auto t : state->arrivals[r]) ms.push_back(std::chrono::duration<double, std::milli>(t - start).count());
        std::printf("  round %zu: last client after %.3f ms, median %.3f ms, first %.3f ms\n", r + 1,
                    percentile(ms, 1.0), percentile(ms, 0.5), percentile(ms, 0.0));
        std::fflush(stdout);
        lasts.push_back(percentile(ms, 1.0));
        std::this_thread::sleep_for(200ms);
    }
    std::printf("  median over the rounds of the time until the last client had it: %.3f ms\n",
                percentile(lasts, 0.5));
}

struct ScaleOptions {
    std::string phase;
    std::size_t clients = 0;
    std::size_t instances = 50;
    std::size_t repeats = 5;
};

// Parses "--idle-scale|--fanout [--clients N] [--instances M] [--repeats R]"; throws on anything else.
ScaleOptions parse_scale_options(int argc, char** argv) {
    ScaleOptions o;
    o.phase = argv[1];
    o.clients = o.phase == "--idle-scale" ? 10000 : 1000;
    auto count = [](std::string_view name, const char* text, std::size_t low, std::size_t high) {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
            throw std::invalid_argument(std::string(name) + " wants a whole number from " + std::to_string(low) +
                                        " to " + std::to_string(high) + ", not \"" + text + "\"");
        return static_cast<std::size_t>(v);
    };
    for (int i = 2; i < argc; i += 2) {
        std::string_view name = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument(std::string(name) + " wants a value");
        if (name == "--clients") {
            o.clients = count(name, argv[i + 1], 1, 100000);
        } else if (name == "--instances" && o.phase == "--idle-scale") {
            o.instances = count(name, argv[i + 1], 1, 1000);
        } else if (name == "--repeats" && o.phase == "--fanout") {
            o.repeats = count(name, argv[i + 1], 1, 100);
        } else {
            throw std::invalid_argument("unknown option " + std::string(name) + " for " + o.phase);
        }
    }
    if (o.phase == "--idle-scale" && o.instances > o.clients)
        throw std::invalid_argument("--instances cannot be more than --clients");
    return o;
}

}  // namespace

int scale_main(int argc, char** argv) {
    ScaleOptions options;
    try {
        options = parse_scale_options(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "%s\nusage: %s --idle-scale [--clients N] [--instances M]\n"
                     "       %s --fanout [--clients N] [--repeats R]\n",
                     e.what(), argv[0], argv[0]);
        return 2;
    }
    std::uint16_t port = free_port();
    std::unique_ptr<ProxyProcess> started;
    try {
        started = std::make_unique<ProxyProcess>(port);
        ProxyProcess& proxy = *started;
        std::printf("relay benchmark: proxy pid %d on 127.0.0.1:%u\n", static_cast<int>(proxy.pid()), port);
        std::fflush(stdout);
        if (options.phase == "--idle-scale") {
            idle_scale_phase(proxy, port, options.clients, options.instances);
        } else {
            fanout_phase(proxy, port, options.clients, options.repeats);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay benchmark failed: %s\n", e.what());
        if (started) std::fprintf(stderr, "proxy output ends:\n%s", started->log_tail(30).c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "--idle-scale" || std::string_view(argv[1]) == "--fanout"))
        return scale_main(argc, argv);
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
