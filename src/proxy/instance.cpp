#include "proxy/instance.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/process/v2/environment.hpp>

#include "core/task.hpp"
#include "manager/watchdog.hpp"
#include "proxy/child_process.hpp"
#include "proxy/listener.hpp"
#include "proxy/runtime.hpp"
#include "proxy/server_tasks.hpp"
#include "proxy/ws.hpp"

extern char** environ;

namespace tl::proxy {
namespace asio = boost::asio;
namespace bp = boost::process::v2;
using lsp::Message;

namespace {

constexpr std::string_view kInitializeId = "zelko:tessaloomproxy:initialize_request";
// What may wait for a server's input: room for the requests of several busy clients sharing the
// server (a client that finds the queue full waits), bounded in bytes for a server that stopped
// reading.
constexpr std::size_t kServerQueueCapacity = 256;
constexpr std::size_t kServerQueueBytes = 8 * 1024 * 1024;
// How long the pipes of a server that has exited stay open for what it wrote last.
constexpr std::chrono::seconds kPipeGrace{1};

// Server children that may still run, so that the ending service can kill them all. Each is
// kept with a pidfd where the system has them, so that a kill never reaches a reused pid.
struct ChildRegistry {
    std::mutex mutex;
    std::unordered_map<int, int> children;  // pid -> pidfd (or -1)
};
ChildRegistry& child_registry() {
    static ChildRegistry r;
    return r;
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// SIGKILL for the child; 0, or the errno of the failure (ESRCH once it has exited).
int kill_child(int pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return 0;
        return errno;
    }
#endif
    (void)pidfd;
    return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

void register_child(int pid, int pidfd) {
    auto& r = child_registry();
    std::lock_guard lock(r.mutex);
    r.children[pid] = pidfd;
}

void forget_child(int pid) {
    auto& r = child_registry();
    std::lock_guard lock(r.mutex);
    auto it = r.children.find(pid);
    if (it == r.children.end()) return;
    if (it->second >= 0) ::close(it->second);
    r.children.erase(it);
}

std::string spawn_context(const InstanceKey& key) {
    std::string out = "spawning ai completion server. server=";
    debug_quoted(out, key.server);
    out += ", cwd=";
    debug_quoted(out, key.workspace_root);
    out += ", args=";
    out += tl::debug(key.args);
    out += ", env=";
    out += tl::debug(key.env);
    return out;
}

std::string os_error_text(int err) { return io_error_display(err); }

struct Child {
    bp::process process;
    asio::writable_pipe in;
    asio::readable_pipe out;
    asio::readable_pipe err;
    int pidfd = -1;
};

// A child that has been waited for is let go of: the handle would otherwise, when dropped, wait
// for its pid again and kill whatever process has that pid by then. One whose wait failed is
// kept, so that dropping the handle still ends it.
void let_go_of_reaped(Child& child, const boost::system::error_code& wait_ec) {
    if (!wait_ec) (void)child.process.detach();
}

// The server's pipes end by themselves unless something it started holds their other ends; that
// process would keep the tasks that read them for as long as it lives. After a moment for the
// server's last words on standard error to be read, whatever is still open is closed.
asio::awaitable<void> close_pipes_after_grace(ServerPipesPtr pipes) {
    asio::steady_timer grace(co_await asio::this_coro::executor, kPipeGrace);
    boost::system::error_code ignored;
    co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    pipes->close_all();
}

Result<std::unique_ptr<Child>> start_child(const asio::any_io_executor& ex, const InstanceKey& key) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [k, v] : key.env) env[k] = v;
    std::vector<std::string> env_lines;
    env_lines.reserve(env.size());
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);

    auto path_it = env.find("PATH");
    auto program = find_program(key.server, path_it == env.end() ? std::string() : path_it->second);
    if (!program) return fail(Error(os_error_text(ENOENT)).context(spawn_context(key)));

    asio::writable_pipe in(ex);
    asio::readable_pipe out(ex);
    asio::readable_pipe err(ex);
    boost::system::error_code ec;
    bp::process proc = launch_child(ex, ec, *program, key.args, bp::process_stdio{in, out, err},
                                    bp::process_environment(env_lines));
    if (ec) return fail(Error(os_error_text(ec.value())).context(spawn_context(key)));
    int pid = proc.id();
    int pidfd = open_pidfd(pid);
    register_child(pid, pidfd);
    return std::make_unique<Child>(Child{std::move(proc), std::move(in), std::move(out), std::move(err), pidfd});
}

asio::awaitable<Result<lsp::InitializeResult>> initialize_handshake(ServerReader& reader, ServerWriter& writer,
                                                                   lsp::InitializeParams params,
                                                                   const log::Span* span) {
    Message request = lsp::Request{"initialize", lsp::to_json(params), lsp::RequestId{std::string(kInitializeId)}};
    TL_DEBUG(span, targets::instance, "send initialize request", log::field("req", request));
    auto wec = co_await lsp::write_lsp_message(writer, request);
    if (wec) co_return fail(Error(os_error_text(wec.value())).context("send initialize request"));

    for (;;) {
        auto next = co_await lsp::read_lsp_message(reader);
        if (!next) co_return fail(std::move(next.error()).context("receive initialize response"));
        if (!*next) co_return fail("stream ended");
        Message& m = **next;
        if (auto* n = std::get_if<lsp::Notification>(&m)) {
            TL_DEBUG(span, targets::instance, "Received notification: " + debug(*n));
            continue;
        }
        auto* ok = std::get_if<lsp::ResponseSuccess>(&m);
        auto* id = ok ? std::get_if<std::string>(&ok->id.value) : nullptr;
        if (!id || *id != kInitializeId) co_return fail("first server message was not initialize response");
        TL_DEBUG(span, targets::instance, "Received initialize response: " + debug(*ok));
        auto result = lsp::read_initialize_result(ok->result.get());
        if (!result) co_return fail(std::move(result.error()).context("parse initialize response result"));
        Message initialized = lsp::Notification{"initialized", boost::json::object()};
        auto iec = co_await lsp::write_lsp_message(writer, initialized);
        if (iec) co_return fail(Error(os_error_text(iec.value())).context("send initialized notification"));
        co_return std::move(*result);
    }
}

asio::awaitable<void> child_supervisor_task(std::unique_ptr<Child> child, std::shared_ptr<Instance> instance,
                                            InstanceMap map, ServerPipesPtr pipes);

}  // namespace

void debug_fmt(std::string& out, const InstanceKey& key) {
    DebugStruct(out, "InstanceKey")
        .field("server", key.server)
        .field("args", key.args)
        .field("env", key.env)
        .field("workspace_root", key.workspace_root)
        .finish();
}

Instance::~Instance() { TL_DEBUG(span.get(), targets::instance, "instance dropped"); }

std::int64_t unix_now_secs() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t idle_secs(const Instance& instance) {
    std::int64_t idle = unix_now_secs() - instance.last_activity.load(std::memory_order_relaxed);
    return idle < 0 ? 0 : idle;
}

asio::awaitable<Result<std::shared_ptr<Instance>>> spawn_instance(InstanceKey key, lsp::InitializeParams params,
                                                                  std::string key_string, InstanceMap map,
                                                                  ServerBounds bounds, log::SpanPtr parent) {
    auto span = log::Span::make(std::move(parent), targets::instance, "instance");
    span->declare("pid");
    auto ex = co_await asio::this_coro::executor;

    std::error_code cwd_ec;
    auto cwd = std::filesystem::current_path(cwd_ec);
    if (cwd_ec) co_return fail(os_error_text(cwd_ec.value()));
    auto display = (cwd / "usr/bin" / key.server).string();
    TL_INFO(span.get(), targets::instance,
            "spawning ai completion server, key=" + debug(key) + ", server=" + debug(display));

    // The instance lives on the context of the connection that starts it.
    const auto& io = ex;
    auto started = start_child(io, key);
    if (!started) co_return fail(std::move(started.error()));
    std::unique_ptr<Child> child = std::move(*started);
    span->record("pid", std::to_string(child->process.id()));

    auto pipes = std::make_shared<ServerPipes>();
    spawn_detached(io, stderr_reader_task(std::move(child->err), span, pipes));
    TL_INFO(span.get(), targets::instance, "spawned ai completion server", log::field("server", key.server),
            log::field("cwd", key.workspace_root), log::field("pid", child->process.id()),
            log::field("args", key.args));

    ServerReader reader(std::move(child->out), "server");
    ServerWriter writer(std::move(child->in), "server");
    reader.set_span(span);
    writer.set_span(span);
    TL_INFO(span.get(), targets::instance, "init req params: " + debug(params));

    // A server that never answers must not hold the caller (and the clients waiting for the same
    // key) for ever: after the bound the child is killed and both of its pipes are closed, which
    // ends the handshake wherever it waits (a write that the server does not read, or a read that
    // a process the server started keeps feeding after the server itself has been killed).
    auto handshake_span = log::Span::make(span, targets::instance, "initialize_handshake");
    bool timed_out = false;
    asio::steady_timer deadline(ex, bounds.handshake);
    int pid = child->process.id();
    int pidfd = child->pidfd;
    deadline.async_wait([&timed_out, &reader, &writer, pid, pidfd](boost::system::error_code ec) {
        if (ec) return;
        timed_out = true;
        kill_child(pid, pidfd);
        boost::system::error_code ignored;
        reader.stream().close(ignored);
        writer.stream().close(ignored);
    });
    auto result = co_await initialize_handshake(reader, writer, params, handshake_span.get());
    deadline.cancel();
    // Let the cancelled wait finish before its captures go out of scope.
    co_await asio::post(ex, asio::use_awaitable);
    if (timed_out) {
        result = fail(Error(fmt::format("the server did not answer the initialize request within {} seconds",
                                        bounds.handshake.count())));
    }
    if (!result) {
        // The child is ended and waited for without holding up this thread, and its standard error
        // is closed after the same moment for its last words as a server that exits later gets:
        // a process it started may hold that pipe for as long as it lives.
        kill_child(pid, pidfd);
        boost::system::error_code wait_ec;
        co_await child->process.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        forget_child(pid);
        let_go_of_reaped(*child, wait_ec);
        spawn_detached(io, close_pipes_after_grace(std::move(pipes)));
        co_return fail(std::move(result.error()).context("server handshake"));
    }
    TL_INFO(span.get(), targets::instance, "initialized server");

    auto queue = make_channel<Message>(kServerQueueCapacity, {kServerQueueBytes, lsp::message_weight});
    auto instance = std::make_shared<Instance>();
    instance->key = std::move(key_string);
    instance->init_params = std::move(params);
    instance->init_result = std::move(*result);
    instance->server_tx = std::move(queue.first);
    instance->send_bound = bounds.send;
    instance->last_activity.store(unix_now_secs(), std::memory_order_relaxed);
    instance->pid = static_cast<std::uint32_t>(pid);
    instance->span = span;
    instance->executor = io;

    spawn_detached(io, stdout_dispatch_task(std::move(reader), instance, pipes));
    spawn_detached(io, stdin_writer_task(std::move(writer), std::move(queue.second), instance, span, pipes));
    spawn_detached(io, child_supervisor_task(std::move(child), instance, std::move(map), std::move(pipes)));
    co_return instance;
}

namespace {

// Waits for the close notification and kills the child, until the child has exited.
asio::awaitable<void> close_listener(std::shared_ptr<Instance> instance, std::shared_ptr<std::atomic<bool>> exited,
                                     int pid, int pidfd) {
    for (;;) {
        co_await instance->close_notify.notified();
        if (exited->load()) co_return;
        int err = kill_child(pid, pidfd);
        if (err != 0 && err != ESRCH) {
            TL_ERROR(instance->span.get(), targets::instance, "failed to close child",
                     log::display("err", io_error_debug(err)));
        }
    }
}

asio::awaitable<void> child_supervisor_task(std::unique_ptr<Child> child, std::shared_ptr<Instance> instance,
                                            InstanceMap map, ServerPipesPtr pipes) {
    std::string key = instance->key;
    auto ex = co_await asio::this_coro::executor;
    int pid = child->process.id();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    spawn_detached(ex, close_listener(instance, exited, pid, child->pidfd));

    boost::system::error_code ec;
    co_await child->process.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    int status = child->process.native_exit_code();
    exited->store(true);
    forget_child(pid);
    let_go_of_reaped(*child, ec);
    // Wake the close listener so that it sees the exit and ends.
    instance->close_notify.notify_one();
    // Only Ctrl+C's own signal can be the process's: the proxy ends its children with others.
    co_await manager::unless_ending(!ec && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);

    map->remove(key);
    // The clients have nothing left to talk to. Closed the orderly way, the IDE connects again, and
    // as the key has left the registry already, it gets a fresh server.
    for (const ClientRef& entry : instance->clients.clear()) close_client_connection(entry->conn);
    const log::Span* span = instance->span.get();
    if (ec) {
        TL_ERROR(span, targets::instance, "error waiting for child", log::display("err", io_error_debug(ec.value())));
    } else if (WIFEXITED(status)) {
        TL_ERROR(span, targets::instance, "child exited", log::field("success", status == 0),
                 log::field("code", WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        TL_ERROR(span, targets::instance, "child exited", log::field("success", false),
                 log::field("signal", WTERMSIG(status)));
    } else {
        TL_ERROR(span, targets::instance, "child exited", log::field("success", status == 0));
    }

    // The instance is not held while its pipes get their moment.
    instance.reset();
    co_await close_pipes_after_grace(std::move(pipes));
}

}  // namespace

asio::awaitable<void> instance_gc_task(InstanceMap map, std::uint32_t period, std::uint32_t threshold) {
    auto span = log::Span::make(nullptr, targets::instance, "garbage collector");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The first tick comes at once; a late tick is followed at once by the ones it missed.
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += std::chrono::seconds(period);

        // A snapshot: a set-up or a supervisor never waits for the scan, nor the scan for them.
        for (const auto& [id, instance] : map->all()) {
            std::size_t clients = instance->clients.size();
            std::int64_t idle = idle_secs(*instance);
            TL_DEBUG(span.get(), targets::instance, "check instance", log::field("id", id), log::field("idle", idle),
                     log::field("clients", clients));
            if (idle > static_cast<std::int64_t>(threshold) && clients == 0) {
                TL_INFO(span.get(), targets::instance, "instance timed out", log::field("pid", instance->pid),
                        log::field("id", id), log::field("idle", idle));
                instance->close_notify.notify_one();
            }
        }
    }
}

void kill_all_server_children() {
    auto& r = child_registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [pid, pidfd] : r.children) kill_child(pid, pidfd);
}

}  // namespace tl::proxy
