#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tl::itest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// --- ports and directories -----------------------------------------------------------------------

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        throw std::runtime_error("bind 127.0.0.1:0: " + std::string(std::strerror(e)));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// Socket inodes of the listeners on 127.0.0.1:port (or any address), from the kernel's tables.
std::vector<std::string> listening_inodes(std::uint16_t port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            if (colon != std::string::npos && local.substr(colon + 1) == wanted && state == "0A")
                inodes.push_back(inode);
        }
    }
    return inodes;
}

// True when one of the process's descriptors is one of these sockets.
bool owns_socket(pid_t pid, const std::vector<std::string>& inodes) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        for (const auto& inode : inodes)
            if (!link_ec && target == "socket:[" + inode + "]") return true;
    }
    return false;
}

}  // namespace

bool is_listening(std::uint16_t port) { return !listening_inodes(port).empty(); }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaloom-it-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// --- output --------------------------------------------------------------------------------------

void OutputBuffer::append(std::string_view data) {
    {
        std::lock_guard lock(mutex_);
        text_.append(data);
    }
    changed_.notify_all();
}

void OutputBuffer::expect_writers(int n) {
    std::lock_guard lock(mutex_);
    writers_left_ = n;
}

void OutputBuffer::writer_done() {
    {
        std::lock_guard lock(mutex_);
        --writers_left_;
    }
    changed_.notify_all();
}

std::string OutputBuffer::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::size_t OutputBuffer::count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + needle.size()))
        ++n;
    return n;
}

bool OutputBuffer::wait_for(std::string_view needle, Millis timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return text_.find(needle) != std::string::npos || writers_left_ <= 0;
    }) && text_.find(needle) != std::string::npos;
}

void OutputBuffer::reset() {
    std::lock_guard lock(mutex_);
    text_.clear();
    writers_left_ = 0;
}

bool OutputBuffer::wait_count(std::string_view needle, std::size_t n, Millis timeout) const {
    auto count_locked = [&] {
        std::size_t found = 0;
        for (auto pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + needle.size()))
            ++found;
        return found;
    };
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked() >= n || writers_left_ <= 0; }) &&
           count_locked() >= n;
}

bool OutputBuffer::wait_writers_done(Millis timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writers_left_ <= 0; });
}

// --- the proxy process ---------------------------------------------------------------------------

namespace {

bool is_scrubbed(std::string_view name) {
    // Variables that the proxy or the stand-in read: a test states each one it wants.
    static constexpr std::string_view names[] = {
        "PORT", "HOST0", "MODE", "WORKSPACE_FOLDER", "GC_INTERVAL", "INSTANCE_TIMEOUT",
        "TESSALOOM_LOG", "NO_COLOR", "AI_NATIVE_ENV", "SKELMOOR_CONTROL_PLANE"};
    for (auto n : names)
        if (name == n) return true;
    return name.starts_with("ZELKO_") || name.starts_with("STANDIN_");
}

std::map<std::string, std::string> proxy_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        if (!is_scrubbed(name)) env[name] = std::string(entry.substr(eq + 1));
    }
    env["AI_NATIVE_ENV"] = "desktop";
    env["NO_COLOR"] = "1";
    env["TESSALOOM_LOG"] = "debug";
#ifdef TL_STANDIN_BIN
    env["ZELKO_ELECTRON_PATH"] = TL_STANDIN_BIN;
#endif
    for (const auto& [name, value] : changes) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    return env;
}

ExitStatus decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void read_into(std::stop_token stop, int fd, OutputBuffer& own, OutputBuffer& all) {
    char buf[8192];
    while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        own.append(chunk);
        all.append(chunk);
    }
    ::close(fd);
    own.writer_done();
    all.writer_done();
}

}  // namespace

Proxy::Proxy(ProxyOptions options) : options_(std::move(options)) { start(options_); }

void Proxy::start(const ProxyOptions& options) {
    port_ = options.port ? *options.port : free_port();

    std::vector<std::string> argv_text{TL_PROXY_BIN};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    if (options.port_arg) {
        argv_text.emplace_back("--port");
        argv_text.push_back(std::to_string(port_));
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : proxy_environment(options.env)) env_text.push_back(name + "=" + value);

    // Everything the child needs is built before fork: between fork and exec it only makes
    // async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = dir_.path().string();
    rlimit limit{};
    if (options.max_open_files) {
        limit.rlim_cur = *options.max_open_files;
        limit.rlim_max = options.max_open_files_hard.value_or(*options.max_open_files);
    }

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // The proxy dies with the test process, even when the test is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (options.own_process_group && ::setpgid(0, 0) != 0) ::_exit(127);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        if (options.max_open_files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        // The test runner may block or ignore signals; the proxy starts with default ones.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    ::close(out[1]);
    ::close(err[1]);
    all_.expect_writers(2);
    out_.expect_writers(1);
    err_.expect_writers(1);
    readers_.emplace_back(read_into, out[0], std::ref(out_), std::ref(all_));
    readers_.emplace_back(read_into, err[0], std::ref(err_), std::ref(all_));
}

Proxy::~Proxy() {
    if (pid_ > 0 && !status_) {
        reap(false);
        if (!status_) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
    }
    // The reader threads stop at end of stream or when asked to (jthread's destructor).
}

void Proxy::reap(bool block) {
    if (pid_ <= 0 || status_) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = decode_status(status);
}

bool Proxy::running() {
    reap(false);
    return pid_ > 0 && !status_;
}

void Proxy::interrupt() {
    if (running()) ::kill(pid_, SIGINT);
}

void Proxy::interrupt_group() {
    if (running()) ::kill(-pid_, SIGINT);
}

std::optional<ExitStatus> Proxy::wait_exit(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (status_) (void)all_.wait_writers_done(2s);  // let the last output arrive
    return status_;
}

bool Proxy::wait_listening(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    int restarts = 0;
    while (Clock::now() < deadline) {
        // Only this proxy's own listener counts: with tests running in parallel, another process
        // may have taken the port between its choice and the bind.
        auto inodes = listening_inodes(port_);
        if (!inodes.empty() && running() && owns_socket(pid_, inodes)) return true;
        if (!running()) {
            bool taken = !inodes.empty() && !options_.port && options_.port_arg;
            if (!taken || ++restarts > 3) return false;
            readers_.clear();
            all_.reset();
            out_.reset();
            err_.reset();
            pid_ = -1;
            status_.reset();
            start(options_);
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::vector<std::string> Proxy::lines_with(std::string_view needle) const {
    std::vector<std::string> lines;
    std::istringstream in(all_.text());
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
}

std::optional<std::string> Proxy::wait_for_line(std::string_view needle, Millis timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string text = all_.text();
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            const std::size_t begin = text.rfind('\n', at);
            return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

RunResult run_proxy(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                    Millis timeout) {
    ProxyOptions options;
    options.args = std::move(args);
    options.port_arg = false;
    options.env = std::move(env);
    Proxy proxy(options);
    RunResult result;
    result.status = proxy.wait_exit(timeout);
    result.out = proxy.stdout_text();
    result.err = proxy.stderr_text();
    return result;
}

// --- messages ------------------------------------------------------------------------------------

json::object client_info(std::string_view session_id, std::string_view x_app_id) {
    return json::object{{"xAppId", x_app_id}, {"sessionID", session_id}};
}

json::object initialize_request(json::value id, json::object info, json::object extra) {
    json::object params{{"processId", nullptr}, {"clientInfo", std::move(info)}};
    for (auto& member : extra) params[member.key()] = std::move(member.value());
    return request(std::move(id), "initialize", std::move(params));
}

json::object request(json::value id, std::string_view method, json::value params) {
    return json::object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

json::object notification(std::string_view method, json::value params) {
    return json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// --- WebSocket client ----------------------------------------------------------------------------

struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    bool open = false;
    bool upgraded = false;
    beast::error_code last_error;

    // A read that may outlive the receive call that started it.
    bool reading = false;
    bool read_done = false;
    beast::error_code read_ec;
    beast::flat_buffer buffer;

    // Runs the client's I/O until `done` holds; false if the time runs out first.
    template <class Done>
    bool run_until(Done done, Millis timeout) {
        auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            if (ioc.stopped()) ioc.restart();
            ioc.run_one_until(deadline);
        }
        return true;
    }

    void fail(beast::error_code ec) {
        last_error = ec;
        open = false;
        beast::error_code ignored;
        ws.next_layer().close(ignored);
    }

    // Runs one asynchronous operation to its end; on timeout the connection is given up.
    template <class Start>
    bool run_op(Start start, Millis timeout) {
        bool done = false;
        beast::error_code ec;
        start([&](beast::error_code e, auto&&...) {
            ec = e;
            done = true;
        });
        if (!run_until([&] { return done; }, timeout)) {
            fail(asio::error::timed_out);
            run_until([&] { return done; }, 5s);  // the handler must run before `done` goes away
            return false;
        }
        if (ec) {
            fail(ec);
            return false;
        }
        return true;
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {
    // Answers may be large (a command's captured output); the proxy bounds them itself.
    impl_->ws.read_message_max(0);
}
WsClient::~WsClient() {
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    if (impl_->reading) impl_->run_until([&] { return impl_->read_done; }, 5s);
}

bool WsClient::bind_local(const std::string& address, std::uint16_t port) {
    auto& socket = impl_->ws.next_layer();
    beast::error_code ec;
    if (!socket.is_open()) socket.open(tcp::v4(), ec);
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(address), port), ec);
    if (ec) impl_->last_error = ec;
    return !ec;
}

bool WsClient::connect_tcp(std::uint16_t port, Millis timeout) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->open = impl_->run_op(
        [&](auto handler) { impl_->ws.next_layer().async_connect(endpoint, handler); }, timeout);
    return impl_->open;
}

bool WsClient::connect(std::uint16_t port, std::optional<std::string> client_id, Millis timeout) {
    if (!connect_tcp(port, timeout)) return false;
    if (client_id) {
        impl_->ws.set_option(websocket::stream_base::decorator(
            [id = *client_id](websocket::request_type& req) { req.set("x-zelko-client-id", id); }));
    }
    std::string host = "127.0.0.1:" + std::to_string(port);
    impl_->open = impl_->run_op([&](auto handler) { impl_->ws.async_handshake(host, "/", handler); }, timeout);
    impl_->upgraded = impl_->open;
    return impl_->open;
}

bool WsClient::send_raw(std::string_view bytes) {
    return impl_->run_op(
        [&](auto handler) { asio::async_write(impl_->ws.next_layer(), asio::buffer(bytes), handler); }, 10s);
}

std::uint16_t WsClient::local_port() const {
    beast::error_code ec;
    auto endpoint = impl_->ws.next_layer().local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

bool WsClient::send_text(std::string_view text, Millis timeout) {
    impl_->ws.text(true);
    return impl_->run_op([&](auto handler) { impl_->ws.async_write(asio::buffer(text), handler); }, timeout);
}

bool WsClient::send_json(const json::value& message, Millis timeout) {
    return send_text(json::serialize(message), timeout);
}

bool WsClient::send_binary(std::string_view data, Millis timeout) {
    impl_->ws.binary(true);
    bool ok = impl_->run_op([&](auto handler) { impl_->ws.async_write(asio::buffer(data), handler); }, timeout);
    impl_->ws.text(true);
    return ok;
}

bool WsClient::ping(Millis timeout) {
    return impl_->run_op([&](auto handler) { impl_->ws.async_ping({}, handler); }, timeout);
}

bool WsClient::close(Millis timeout) {
    bool ok = impl_->run_op(
        [&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); }, timeout);
    impl_->open = false;
    return ok;
}

void WsClient::reset_on_close() {
    beast::error_code ignored;
    impl_->ws.next_layer().set_option(tcp::socket::linger(true, 0), ignored);
}

std::optional<std::string> WsClient::recv(Millis timeout) {
    auto& s = *impl_;
    if (!s.reading) {
        if (!s.open) return std::nullopt;
        s.reading = true;
        s.read_done = false;
        auto done = [&s](beast::error_code ec, std::size_t) {
            s.read_ec = ec;
            s.read_done = true;
        };
        if (s.upgraded) {
            s.ws.async_read(s.buffer, done);
        } else {
            // A plain TCP connection: whatever bytes arrive.
            s.ws.next_layer().async_read_some(s.buffer.prepare(64 * 1024), [&s, done](beast::error_code ec,
                                                                                      std::size_t n) {
                s.buffer.commit(n);
                done(ec, n);
            });
        }
    }
    if (!s.run_until([&] { return s.read_done; }, timeout)) return std::nullopt;
    s.reading = false;
    if (s.read_ec) {
        s.last_error = s.read_ec;
        s.open = false;
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(s.buffer.data());
    s.buffer.consume(s.buffer.size());
    return text;
}

std::optional<json::value> WsClient::recv_json(Millis timeout) {
    auto text = recv(timeout);
    if (!text) return std::nullopt;
    json::error_code ec;
    auto value = json::parse(*text, ec);
    if (ec) return std::nullopt;
    return value;
}

std::optional<json::object> WsClient::recv_until(const std::function<bool(const json::object&)>& match,
                                                 Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= Millis::zero()) return std::nullopt;
        auto text = recv(left);
        if (!text) return std::nullopt;
        json::error_code ec;
        auto value = json::parse(*text, ec);
        if (!ec && value.is_object() && match(value.as_object())) return std::move(value.as_object());
    }
}

std::optional<json::object> WsClient::recv_response(const json::value& id, Millis timeout) {
    return recv_until(
        [&](const json::object& m) {
            const auto* got = m.if_contains("id");
            return got && *got == id && !m.contains("method");
        },
        timeout);
}

bool WsClient::wait_closed(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (is_open()) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= Millis::zero()) return false;
        (void)recv(left);
    }
    return true;
}

std::optional<json::object> WsClient::initialize(std::string_view session_id, json::object extra, Millis timeout) {
    json::value id = next_id_++;
    if (!send_json(initialize_request(id, client_info(session_id), std::move(extra)))) return std::nullopt;
    return recv_response(id, timeout);
}

std::optional<json::object> WsClient::call(std::string_view method, json::value params, Millis timeout) {
    json::value id = next_id_++;
    if (!send_json(request(id, method, std::move(params)))) return std::nullopt;
    return recv_response(id, timeout);
}

bool WsClient::is_open() const { return impl_->open; }

std::optional<int> WsClient::close_code() const {
    if (impl_->open || impl_->last_error != websocket::error::closed) return std::nullopt;
    return static_cast<int>(impl_->ws.reason().code);
}

std::string WsClient::error() const { return impl_->last_error.message(); }

// --- talking to the stand-in server through the proxy ------------------------------------------------

std::optional<json::array> server_received(WsClient& client, Millis timeout) {
    auto answer = client.call("test/received", nullptr, timeout);
    if (!answer) return std::nullopt;
    const auto* result = answer->if_contains("result");
    if (!result || !result->is_array()) return std::nullopt;
    return result->as_array();
}

bool server_emit(WsClient& client, json::array messages) {
    return client.send_json(notification("test/emit", std::move(messages)));
}

bool server_emit_batch(WsClient& client, json::array messages) {
    return client.send_json(notification("test/emitBatch", std::move(messages)));
}

bool server_stderr(WsClient& client, std::string_view line) {
    return client.send_json(notification("test/stderr", json::object{{"line", line}}));
}

bool server_pause_input(WsClient& client, const std::filesystem::path& gate) {
    return client.send_json(notification("test/pauseInput", json::object{{"until", gate.string()}}));
}

bool server_exit(WsClient& client, int code) {
    return client.send_json(notification("test/exit", json::object{{"code", code}}));
}

}  // namespace tl::itest
