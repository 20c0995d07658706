#include "proxy/local_requests.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include "core/async.hpp"
#include "core/task.hpp"
#include "core/utf8.hpp"
#include "manager/watchdog.hpp"
#include "monitoring/platform.hpp"
#include "proxy/child_process.hpp"

namespace tl::proxy {
namespace asio = boost::asio;
namespace bp = boost::process::v2;

namespace {

// Written like a log line, whole, so that a long output cannot be cut into by log lines.
void print(std::FILE* stream, std::string_view text) { log::write_whole(::fileno(stream), text); }

// A running command: its pipes and what has been captured of them.
struct Run {
    explicit Run(const asio::any_io_executor& ex) : out(ex), err(ex) {}

    asio::readable_pipe out;
    asio::readable_pipe err;
    int pid = -1;
    // Killed by the proxy (output past the bound, or the client gone).
    bool killed = false;
    std::string err_text;
    Notify err_done;

    // Kills the program and stops reading: a descendant that still holds the pipes must not keep
    // the reads going, and it gets a broken pipe on its next write.
    void stop() {
        if (killed) return;
        killed = true;
        if (pid > 0) ::kill(pid, SIGKILL);
        boost::system::error_code ignored;
        out.close(ignored);
        err.close(ignored);
    }
};

// Reads a pipe to its end, keeping at most kMaxCapturedOutput bytes; a program that writes more is
// stopped.
asio::awaitable<std::string> capture(asio::readable_pipe& pipe, const std::shared_ptr<Run>& run) {
    std::string text;
    boost::system::error_code ec;
    co_await asio::async_read(pipe, asio::dynamic_buffer(text, kMaxCapturedOutput + 1),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (text.size() > kMaxCapturedOutput) {
        text.resize(kMaxCapturedOutput);
        run->stop();
    }
    co_return text;
}

asio::awaitable<void> capture_err(std::shared_ptr<Run> run) {
    run->err_text = co_await capture(run->err, run);
    run->err_done.notify_one();
}

}  // namespace

asio::awaitable<lsp::ExecuteCommandResult> run_command(const boost::json::value& params, std::string path,
                                                       const log::Span* span) {
    auto parsed = lsp::read_execute_command_params(params);
    if (!parsed) {
        TL_ERROR(span, targets::client, "解析参数失败: " + parsed.error().report());
        co_return lsp::ExecuteCommandResult{std::nullopt, std::string("parse params error"), 1};
    }
    std::string cwd;
    if (parsed->cwd) {
        cwd = *parsed->cwd;
    } else {
        std::error_code ec;
        auto here = std::filesystem::current_path(ec);
        if (ec || !is_valid_utf8(here.string())) {
            print(stdout, "Failed to get current working directory\n");
            cwd = ".";
        } else {
            cwd = here.string();
            print(stdout, "cwd: " + cwd + "\n");
        }
    }

    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>(ex);
    std::vector<std::string> args = parsed->arguments.value_or(std::vector<std::string>{});
    boost::system::error_code ec;
    std::optional<bp::process> proc;
    // A NUL cannot stand in a program's name, argument or directory: such a command cannot be
    // started, rather than run with the text cut short at the NUL.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    const bool unpassable = has_nul(parsed->command) || has_nul(cwd) || std::ranges::any_of(args, has_nul);
    auto program = unpassable ? std::nullopt : find_program(parsed->command, path, cwd);
    if (unpassable) {
        ec = boost::system::error_code(EINVAL, boost::system::system_category());
    } else if (!program) {
        ec = boost::system::error_code(ENOENT, boost::system::system_category());
    } else {
        proc.emplace(launch_child(ex, ec, *program, args, bp::process_stdio{{}, run->out, run->err},
                                  bp::process_start_dir(cwd)));
    }

    lsp::ExecuteCommandResult result;
    // A command that cannot be started, or whose end cannot be waited for, is answered alike.
    auto failed = [&result](const boost::system::error_code& ec) {
        result.stdout_text = std::string();
        result.stderr_text = "Failed to execute command: " + fmt::format("{} (os error {})", ec.message(), ec.value());
        print(stderr, "Error: " + *result.stderr_text + "\n");
    };
    if (ec) {
        failed(ec);
        co_return result;
    }
    run->pid = proc->id();
    spawn_detached(ex, capture_err(run));
    std::string out_text = co_await capture(run->out, run);
    co_await run->err_done.notified();
    boost::system::error_code wec;
    co_await proc->async_wait(asio::redirect_error(asio::use_awaitable, wec));
    // Once the process is ending (the manager gone, Ctrl+C) its children end with it, this one
    // among them: nobody is told of the command's end.
    const int ended = proc->native_exit_code();
    co_await manager::unless_ending(!wec && WIFSIGNALED(ended) && WTERMSIG(ended) == SIGINT);
    if (wec) {
        failed(wec);
        co_return result;
    }
    int status = proc->native_exit_code();

    result.stdout_text = lossy_utf8(out_text);
    result.stderr_text = lossy_utf8(run->err_text);
    // A program the proxy killed counts as ended by a signal, however it ended.
    bool exited = !run->killed && WIFEXITED(status);
    if (exited) result.error = WEXITSTATUS(status);
    if (exited && WEXITSTATUS(status) == 0) {
        print(stdout, "Output: " + *result.stdout_text + "\n");
    } else {
        print(stderr, "Error: " + *result.stderr_text + "\n");
    }
    co_return result;
}

namespace {

asio::awaitable<LocalAnswer> end_session(const boost::json::value&, ClientReader&, const Settings&, const log::Span* span) {
    TL_INFO(span, targets::client, "client sent shutdown request, sending a response and closing connection");
    co_return LocalAnswer{boost::json::value(nullptr), true};
}

asio::awaitable<LocalAnswer> exec(const boost::json::value& params, ClientReader& reader, const Settings& settings,
                                const log::Span* span) {
    TL_INFO(span, targets::client, "client sent process/exec, sending a response with exec result");
    // The command runs to its end whatever the client does meanwhile: a client may well send a
    // command and leave at once. Its leaving is only noted: a client that has gone gets no answer,
    // but what it sent after the command is still handled in turn, and the loop ends when the
    // connection's messages have run out.
    bool left = false;
    std::optional<lsp::ExecuteCommandResult> result;
    {
        HeldConnection hold(reader, [&left] { left = true; });
        result = co_await run_command(params, settings.exec_search_path, span);
    }
    if (left) co_return LocalAnswer{std::nullopt, false};
    co_return LocalAnswer{lsp::to_json(*result), false};
}

asio::awaitable<LocalAnswer> describe_device(const boost::json::value&, ClientReader&, const Settings&, const log::Span* span) {
    TL_INFO(span, targets::client, "client sent os/device_info request, sending a response with device info");
    co_return LocalAnswer{lsp::to_json(device_info()), false};
}

struct LocalRequest {
    std::string_view method;
    LocalRequestHandler handler;
};

constexpr LocalRequest kLocalRequests[] = {
    {"shutdown", end_session},
    {"process/exec", exec},
    {"os/device_info", describe_device},
};

}  // namespace

LocalRequestHandler find_local_request(std::string_view method) {
    for (const auto& r : kLocalRequests) {
        if (r.method == method) return r.handler;
    }
    return nullptr;
}

lsp::DeviceInfo device_info() {
    DeviceFacts facts = read_device_facts();
    return lsp::DeviceInfo{.cpu_model = facts.cpu_model,
                           .os_name = facts.os_name,
                           .os_version = facts.os_version,
                           .cpu_arch = std::string(monitoring::build_arch()),
                           .node_version = ""};
}

}  // namespace tl::proxy
