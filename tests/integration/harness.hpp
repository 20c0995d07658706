#pragma once
// Toolkit for the integration tests: runs the real tessaloom-proxy binary as a child process on a
// free loopback port, with the stand-in ide-aiserver as its AI completion server, and talks to it
// through a small synchronous WebSocket client.
//
// Everything stays on 127.0.0.1. The only processes a test ends are the ones it started: the proxy
// by its pid; the stand-in servers end by themselves when the proxy's pipes close.

#include <sys/types.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tl::itest {

namespace json = boost::json;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A TCP port on 127.0.0.1 that was free when asked (bound to port 0, then released).
[[nodiscard]] std::uint16_t free_port();

// True while something listens on 127.0.0.1:port (read from the kernel's socket table, so asking
// makes no connection).
[[nodiscard]] bool is_listening(std::uint16_t port);

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Text that reader threads append to while tests wait on it.
class OutputBuffer {
public:
    void append(std::string_view data);
    // One more writer has finished (end of its stream).
    void writer_done();
    void expect_writers(int n);

    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::size_t count(std::string_view needle) const;
    // Waits until the text holds the needle. False on timeout, or as soon as every writer has
    // finished without it.
    [[nodiscard]] bool wait_for(std::string_view needle, Millis timeout) const;
    // Waits until the text holds the needle at least n times; the same end conditions.
    [[nodiscard]] bool wait_count(std::string_view needle, std::size_t n, Millis timeout) const;
    // Waits until every writer has finished.
    [[nodiscard]] bool wait_writers_done(Millis timeout) const;
    // Forgets the text (for a fresh start of its writers).
    void reset();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    int writers_left_ = 0;
};

// A descriptor limit that the proxy starts under, with room for a few connections: the runtime
// holds a few descriptors per worker thread, and it has a worker per CPU.
inline std::uint64_t small_descriptor_limit() {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    return 3 * (static_cast<std::uint64_t>(cpus) + 1) + 40;
}

struct ProxyOptions {
    // Arguments after the program name. "--port <port>" is appended when `port_arg` is set.
    std::vector<std::string> args;
    bool port_arg = true;
    // The port to use; picked free when unset.
    std::optional<std::uint16_t> port;
    // Environment changes over the defaults: a value sets the variable, nullopt removes it.
    // Defaults: the test's own environment without the variables the proxy or the stand-in read,
    // plus AI_NATIVE_ENV=desktop, NO_COLOR=1, TESSALOOM_LOG=debug and ZELKO_ELECTRON_PATH set to
    // the stand-in server, which the proxy then runs directly. ZELKO_PRODUCT_TYPE is left unset, so
    // the instance key is the client id ("x-zelko-client-id"); with ZELKO_PRODUCT_TYPE=desktop it is
    // the clientInfo's sessionID.
    std::map<std::string, std::optional<std::string>> env;
    // RLIMIT_NOFILE for the proxy, set in the child before exec: the soft limit, and the hard one
    // (the same as the soft one unless given).
    // The proxy leads a process group of its own, as a program started from a shell does, so that
    // a signal can go to it and its children together (interrupt_group).
    bool own_process_group = false;
    std::optional<std::uint64_t> max_open_files;
    std::optional<std::uint64_t> max_open_files_hard;
};

// Exit status as a shell reports it: the exit code, or 128 + the signal number.
using ExitStatus = int;

// The real proxy binary, running in a fresh temporary working directory. The destructor kills it
// (SIGKILL, by pid) if it is still running.
class Proxy {
public:
    explicit Proxy(ProxyOptions options = {});
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::filesystem::path& cwd() const { return dir_.path(); }

    // Waits until the proxy listens on its port; false if it exits or the time runs out first.
    // A proxy whose automatically chosen port was taken by another process is started again on
    // another port (up to three times).
    [[nodiscard]] bool wait_listening(Millis timeout = 10s);

    // Standard output and standard error together, in arrival order.
    [[nodiscard]] std::string output() const { return all_.text(); }
    [[nodiscard]] std::string stdout_text() const { return out_.text(); }
    [[nodiscard]] std::string stderr_text() const { return err_.text(); }
    [[nodiscard]] std::size_t count(std::string_view needle) const { return all_.count(needle); }
    // Lines of the output that contain the needle.
    [[nodiscard]] std::vector<std::string> lines_with(std::string_view needle) const;
    // The first whole line (written up to its end) that contains the needle, once there is one.
    [[nodiscard]] std::optional<std::string> wait_for_line(std::string_view needle, Millis timeout = 10s) const;
    [[nodiscard]] bool wait_for_log(std::string_view needle, Millis timeout = 10s) const {
        return all_.wait_for(needle, timeout);
    }
    // Waits until the output holds the needle n times, then tells whether it holds it exactly n
    // times (a count that the proxy is still writing is not read too early).
    [[nodiscard]] bool wait_for_count(std::string_view needle, std::size_t n, Millis timeout = 10s) const {
        return all_.wait_count(needle, n, timeout) && all_.count(needle) == n;
    }

    void interrupt();  // SIGINT, as Ctrl+C in a terminal
    // SIGINT to the proxy's process group (see own_process_group): Ctrl+C in a terminal, which
    // reaches its server children too.
    void interrupt_group();
    [[nodiscard]] bool running();
    // The exit status once the process has ended; nullopt if it is still running at the timeout.
    [[nodiscard]] std::optional<ExitStatus> wait_exit(Millis timeout = 10s);

private:
    void start(const ProxyOptions& options);
    void reap(bool block);

    ProxyOptions options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    OutputBuffer all_, out_, err_;
    std::vector<std::jthread> readers_;
};

// Starts the proxy with only the given arguments (no --port) and waits for it to end: for the
// command-line cases that exit at once.
struct RunResult {
    std::optional<ExitStatus> status;
    std::string out;
    std::string err;
};
[[nodiscard]] RunResult run_proxy(std::vector<std::string> args,
                                  std::map<std::string, std::optional<std::string>> env = {},
                                  Millis timeout = 10s);

// --- WebSocket client --------------------------------------------------------------------------

// The IDE's clientInfo with the two required members; more members can be added to the result.
[[nodiscard]] json::object client_info(std::string_view session_id, std::string_view x_app_id = "test-app");
// An "initialize" request. `params` members beyond clientInfo (rootUri, workspaceFolders, ...) are
// given in `extra`.
[[nodiscard]] json::object initialize_request(json::value id, json::object client_info,
                                              json::object extra = {});
[[nodiscard]] json::object request(json::value id, std::string_view method, json::value params = {});
[[nodiscard]] json::object notification(std::string_view method, json::value params = json::object{});

// A synchronous WebSocket client for one connection. Each call runs the client's own I/O until the
// operation completes or the timeout passes; a receive that times out stays pending and is picked
// up by the next receive, so no message is lost.
class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // TCP connection to 127.0.0.1:port and the WebSocket upgrade, with the header
    // "x-zelko-client-id" when a client id is given. False on failure (see error()).
    [[nodiscard]] bool connect(std::uint16_t port,
                               std::optional<std::string> client_id = std::string("test-client"),
                               Millis timeout = 10s);
    // Only the TCP connection, no upgrade.
    [[nodiscard]] bool connect_tcp(std::uint16_t port, Millis timeout = 10s);
    // The next connection goes out from this loopback address and port (another 127.x address
    // lets two connections have the same port); false when the system does not allow it.
    [[nodiscard]] bool bind_local(const std::string& address, std::uint16_t port);
    // Sends raw bytes on a connection made by connect_tcp.
    bool send_raw(std::string_view bytes);

    // The local port, which the proxy sees as the client's port.
    [[nodiscard]] std::uint16_t local_port() const;

    bool send_text(std::string_view text, Millis timeout = 10s);
    bool send_json(const json::value& message, Millis timeout = 10s);
    bool send_binary(std::string_view data, Millis timeout = 10s);
    bool ping(Millis timeout = 10s);
    bool close(Millis timeout = 10s);
    // From here on, the connection ends with a reset, as that of a client does which goes while
    // unread data waits for it or while its sends are stuck.
    void reset_on_close();

    // The next text (or binary) message, or on a connection made by connect_tcp the next bytes;
    // nullopt on timeout or when the connection has ended.
    [[nodiscard]] std::optional<std::string> recv(Millis timeout = 10s);
    [[nodiscard]] std::optional<json::value> recv_json(Millis timeout = 10s);
    // Reads messages until one satisfies `match`; the others are dropped.
    [[nodiscard]] std::optional<json::object> recv_until(
        const std::function<bool(const json::object&)>& match, Millis timeout = 10s);
    // Waits for the response whose id equals `id`.
    [[nodiscard]] std::optional<json::object> recv_response(const json::value& id, Millis timeout = 10s);
    // Waits until the proxy ends the connection (true) or the timeout passes (false).
    [[nodiscard]] bool wait_closed(Millis timeout = 10s);
    // The code of the close frame the proxy sent, once the connection has ended that way.
    [[nodiscard]] std::optional<int> close_code() const;

    // Sends the initialize request with the given session and returns the proxy's answer.
    [[nodiscard]] std::optional<json::object> initialize(std::string_view session_id,
                                                         json::object extra = {},
                                                         Millis timeout = 20s);
    // Sends a request with a fresh numeric id and returns the response to it.
    [[nodiscard]] std::optional<json::object> call(std::string_view method, json::value params = {},
                                                   Millis timeout = 10s);

    [[nodiscard]] bool is_open() const;
    [[nodiscard]] std::string error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::int64_t next_id_ = 1;
};

// --- talking to the stand-in server through the proxy ------------------------------------------------

// The messages the client's server has received so far, in order (its "test/received" request).
[[nodiscard]] std::optional<json::array> server_received(WsClient& client, Millis timeout = 10s);
// Makes the client's server write each message to the proxy as its own frame ("test/emit"), or all
// of them as one batch body ("test/emitBatch").
bool server_emit(WsClient& client, json::array messages);
bool server_emit_batch(WsClient& client, json::array messages);
// Makes the client's server write one line to its standard error, or exit with a status.
bool server_stderr(WsClient& client, std::string_view line);
// Makes the client's server stop reading its input until the file `gate` exists.
bool server_pause_input(WsClient& client, const std::filesystem::path& gate);
bool server_exit(WsClient& client, int code);

}  // namespace tl::itest
