#include "proxy/startup.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/backtrace.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"
#include "manager/panic_hook.hpp"
#include "manager/watchdog.hpp"
#include "monitoring/settings.hpp"
#include "proxy/args.hpp"
#include "proxy/connection.hpp"
#include "proxy/dynamic_config.hpp"
#include "proxy/listener.hpp"
#include "proxy/runtime.hpp"
#include "proxy/service.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kExhaustedPause = std::chrono::milliseconds(100);

// Accepts connections until the listener fails for good; each connection gets a detached task of
// its own at once, so one slow client never delays the next.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Runtime& runtime, ServicePtr service) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        boost::system::error_code ec;
        asio::io_context& home = runtime.next_context();
        tcp::socket socket = co_await acceptor->async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            int err = ec.value();
            switch (classify_accept_error(err)) {
                case AcceptFailure::NotConnected:
                case AcceptFailure::Transient:
                    TL_WARN(nullptr, targets::proxy, "listener error " + io_error_display(err));
                    continue;
                case AcceptFailure::Exhausted: {
                    // Running out of descriptors or memory passes once connections close; pause so
                    // the loop does not spin on the same error meanwhile.
                    TL_WARN(nullptr, targets::proxy, "listener error " + io_error_display(err));
                    asio::steady_timer pause(ex, kExhaustedPause);
                    co_await pause.async_wait(asio::use_awaitable);
                    continue;
                }
                case AcceptFailure::Fatal:
                    // The service ends; the error itself is not logged.
                    co_return;
            }
        }
        boost::system::error_code pec;
        // Messages are whole frames written at once: send them without waiting for more.
        socket.set_option(tcp::no_delay(true), pec);
        auto peer = socket.remote_endpoint(pec);
        std::uint16_t port = pec ? 0 : peer.port();
        auto span = log::Span::make(nullptr, targets::proxy, "client", {log::field("port", port)});
        // The connection's context has one thread, so its reader and writer never run at once.
        spawn_detached(home.get_executor(), connection_task(std::move(socket), port, service, std::move(span)));
    }
}

asio::awaitable<void> wait_for_interrupt(asio::signal_set& signals) {
    boost::system::error_code ec;
    // A failed wait ends the service exactly like the signal does.
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A start-up failure the service cannot go on from: the panic hook runs to its end (report file,
// reports, pause, standard-error line) before the process exits.
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current()) {
    report_panic(make_panic_info(std::move(message), where), PanicWait::Block);
    std::_Exit(1);
}

// Ctrl+C in a terminal reaches the whole process group, the server children among them, which
// may end before the main task has heard of the signal: their workers would then close their
// clients the orderly way (which tells an IDE to connect again) and log the exits. The process
// is marked as ending in the signal handler itself, ahead of all that, and then the library's
// own handler (installed by the signal set) runs as before.
struct sigaction library_sigint_action {};

extern "C" void on_sigint(int sig, siginfo_t* info, void* context) {
    manager::mark_process_ending();
    if (library_sigint_action.sa_flags & SA_SIGINFO) {
        if (library_sigint_action.sa_sigaction) library_sigint_action.sa_sigaction(sig, info, context);
    } else if (library_sigint_action.sa_handler != SIG_DFL && library_sigint_action.sa_handler != SIG_IGN &&
               library_sigint_action.sa_handler) {
        library_sigint_action.sa_handler(sig);
    }
}

void mark_ending_on_sigint() {
    struct sigaction action {};
    action.sa_sigaction = on_sigint;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &library_sigint_action);
}

asio::awaitable<void> async_main(int argc, char** argv, Runtime& runtime) {
    auto ex = co_await asio::this_coro::executor;

    // Ctrl+C is caught from the very start, so that it always ends the service the orderly way.
    auto signals = std::make_shared<asio::signal_set>(ex, SIGINT);
    mark_ending_on_sigint();
    auto log_filter = process_env("TESSALOOM_LOG");
    auto no_color = process_env("NO_COLOR");
    bool color = !(no_color && !no_color->empty());
    if (!log::init_logging(log_filter ? std::optional<std::string_view>(*log_filter) : std::nullopt, color)) {
        fatal("setting default subscriber failed");
    }
    TessaloomArgs args = parse_args(argc, argv);
    TL_DEBUG(nullptr, targets::proxy, "tessaloom-proxy cli args: " + debug(args));

    // Every setting comes from the environment here, once; the tasks get them from the service.
    auto service = std::make_shared<Service>(read_settings(process_env), runtime.main_context().get_executor(),
                                             app_config_loader(process_env));
    const Settings& settings = service->settings;

    manager::start_manager_monitor(settings.manager_pid, settings.manager_monitor_interval_secs);
    // The background tasks run on the workers, like every task but this one.
    auto workers = runtime.main_context().get_executor();
    spawn_detached(workers, interval_get_dynamic_config(service));
    if (auto err = raise_descriptor_limit()) {
        TL_DEBUG(nullptr, targets::proxy, "could not raise the open-file limit: " + io_error_display(*err));
    }
    start_background_tasks(workers, *service);

    std::string address = settings.host + ":" + std::to_string(args.port);
    auto bound = bind_listener(workers, address);
    if (!bound) fatal("Failed to bind to address: " + address + ": " + bound.error().debug);
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));

    // The accept loop runs on a worker, so that what a connection is given at its start is made on
    // a runtime thread like the rest of its life. Its end (the listener failed for good, or a
    // panic) ends the wait for Ctrl+C, and a panic of it goes on as one of this task.
    struct AcceptEnd {
        bool ended = false;
        std::exception_ptr panic;
    };
    auto accept_end = std::make_shared<AcceptEnd>();
    asio::co_spawn(workers, accept_loop(acceptor, runtime, service), [ex, signals, accept_end](std::exception_ptr e) {
        asio::post(ex, [signals, accept_end, e] {
            accept_end->ended = true;
            accept_end->panic = e;
            signals->cancel();
        });
    });
    co_await wait_for_interrupt(*signals);
    if (accept_end->panic) std::rethrow_exception(accept_end->panic);
    if (!accept_end->ended) TL_INFO(nullptr, targets::proxy, "Received Ctrl+C, shutting down.");
    TL_INFO(nullptr, targets::proxy, "tessaloom erver shutdown complete.");
}

}  // namespace

int start_runtime(int argc, char** argv) {
    // Every panic from here on, on any thread, goes through the hook.
    auto backtrace = process_env("ZELKO_PANIC_BACKTRACE");
    enable_backtraces(backtrace && is_valid_utf8(*backtrace) && !backtrace->empty() && *backtrace != "0");
    auto log_dir = process_env("ZELKO_MANAGER_LOG_DIR");
    if (log_dir && !is_valid_utf8(*log_dir)) log_dir.reset();
    // The monitoring settings come first of all, so that even a panic of start-up itself is
    // reported with them; the rest of the settings are read into the service in async_main.
    monitoring::configure_monitoring(monitoring::read_monitoring_settings(process_env));
    manager::install_panic_hook("tessaloom", std::move(log_dir));
    set_thread_name("main");
    // A write to a server that has just exited must fail with a broken pipe, not end the service.
    // Children get the default action back before they start (see CloseInheritedFds).
    std::signal(SIGPIPE, SIG_IGN);

#if defined(__GLIBC__)
    // Buffers of large messages (whole documents, long completions) are freed once the message is
    // written, so that an idle connection holds none. By default the allocator gives such memory
    // back to the system at once, and the next large message pays for fresh pages again, a large
    // part of what relaying it costs. Memory freed at the top of a heap now stays there, up to a
    // bound for the whole process, and only blocks larger than any usual message get pages of
    // their own.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
    // Each worker's context needs descriptors of its own (its poller and its wake-up), and each its
    // thread: a process started without enough of either ends here with the reason, not in an
    // uncaught exception. Nothing has run yet that a panic report would tell about, so it is the
    // plain message on standard error.
    std::optional<Runtime> built;
    try {
        built.emplace(std::max(1u, std::thread::hardware_concurrency()));
        built->start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
    Runtime& runtime = *built;

    // The main task (start-up, then the wait for Ctrl+C or for the accept loop to end) runs on
    // this, the process's main thread, with a context of its own; a panic of it is the main
    // thread's.
    asio::io_context main_io(1);
    set_thread_executor(main_io.get_executor());
    bool clean = false;
    asio::co_spawn(main_io, async_main(argc, argv, runtime), [&clean, &main_io](std::exception_ptr e) {
        // A panic of the main task ends the service: the hook runs to its end first.
        if (e) report_exception(e, PanicWait::Block);
        clean = !e;
        main_io.stop();
    });
    main_io.run();

    // Dropping the runtime: every task stops where it is and every server child is killed.
    runtime.stop();
    kill_all_children();
    // A worker's panic of the last three seconds still has its line to write.
    manager::flush_pending_panic_lines();
    std::fflush(stdout);
    // Task frames still parked in queues or locks reference each other; the process is ending, so
    // skip tearing them down one by one.
    std::_Exit(clean ? 0 : 1);
}

}  // namespace tl::proxy
