#include "manager/panic_hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include "core/debug.hpp"
#include "manager/local_time.hpp"
#include "monitoring/pennoth.hpp"

namespace tl::manager {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr const char* kPanicUser = "__panic_user__";

// Lines on standard error that wait out the pause on a timer, until written: if the process ends
// first (its runtime stopped, the manager gone), they are written on the way out, not lost.
struct PendingLine {
    std::string line;
    std::function<void(std::string_view)> write;
    bool taken = false;  // by its timer or by the way out, under the lock
};
std::mutex g_pending_mutex;
std::vector<std::shared_ptr<PendingLine>> g_pending;

// Takes the line for writing unless the timer or the way out has taken it already.
bool take(const std::shared_ptr<PendingLine>& pending) {
    std::lock_guard lock(g_pending_mutex);
    if (pending->taken) return false;
    pending->taken = true;
    std::erase(g_pending, pending);
    return true;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

std::string location_text(const PanicInfo& info) {
    if (!info.location) return "unknown location";
    const auto& l = *info.location;
    return l.file + ":" + std::to_string(l.line) + ":" + std::to_string(l.column);
}

// Creates or empties the file, writes the report and forces it to the device. False only when it
// cannot be opened: later write failures are not worth a word.
bool write_panic_file(const std::string& path, std::string_view content) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    write_all(fd, content);
    int rc;
    do {
#if defined(__APPLE__)
        // fsync there stops at the drive's cache; only this reaches the device itself.
        rc = ::fcntl(fd, F_FULLFSYNC);
#else
        rc = ::fsync(fd);
#endif
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    return true;
}

void send_reports(const std::string& module_name, const std::string& description) {
    json::object event;
    event["name"] = "process_runtime_panic";
    event["module_name"] = module_name;
    event["error"] = description;
    monitoring::send_pennoth_event({.user_id = kPanicUser, .user_name = kPanicUser}, std::move(event));

    json::object log;
    log["name"] = "process_runtime_panic_log";
    monitoring::send_pennoth_log({.level = "error",
                                  .content = description,
                                  .user_id = kPanicUser,
                                  .user_name = kPanicUser,
                                  .use_brindvel_scope = false},
                                 std::move(log));
}

}  // namespace

std::string panic_description(const PanicInfo& info) {
    std::string out = "panicked at " + location_text(info);
    if (!info.message.empty()) out += ":\n" + info.message;
    return out;
}

std::string panic_file_path(std::string_view dir, std::string_view module_name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += module_name;
    path += "_panic.log";
    return path;
}

std::string panic_file_content(const PanicInfo& info, const std::string& description, const std::string& backtrace,
                               std::chrono::system_clock::time_point when) {
    std::string out = "Thread '";
    out += debug(info.thread_name.value_or("<unnamed>"));
    out += "' panicked at '" + description + "' on " + local_time_text(when, TimeStyle::Rfc3339) + "\n";
    out += "Location: " + location_text(info) + "\n";
    out += "\nBacktrace:\n" + backtrace + "\n";
    return out;
}

void run_panic_hook(const std::string& module_name, const PanicInfo& info, PanicWait wait,
                    const PanicHookSettings& settings) {
    std::string backtrace = info.backtrace.text();
    std::string description = panic_description(info);

    if (const auto& dir = settings.log_dir) {
        std::string path = panic_file_path(*dir, module_name);
        auto content = panic_file_content(info, description, backtrace, std::chrono::system_clock::now());
        if (!write_panic_file(path, content)) settings.write_stderr("failed to create panic output file:" + path + "\n");
    }

    // The delivery runs on a thread of its own, so this works on any thread, the watchdog's too.
    send_reports(module_name, description);

    std::string line = module_name + " panic: " + description + ", backtrace: " + backtrace + "\n";
    auto ex = wait == PanicWait::Background ? thread_executor() : std::nullopt;
    if (ex) {
        // The thread serves other connections and instances too: pause with a timer rather than
        // by blocking it.
        auto pending = std::make_shared<PendingLine>(PendingLine{std::move(line), settings.write_stderr});
        {
            std::lock_guard lock(g_pending_mutex);
            g_pending.push_back(pending);
        }
        auto timer = std::make_shared<asio::steady_timer>(*ex, settings.pause);
        timer->async_wait([timer, pending](boost::system::error_code) {
            if (take(pending)) pending->write(pending->line);
        });
        return;
    }
    std::this_thread::sleep_for(settings.pause);
    settings.write_stderr(line);
}

void panic_hook(const std::string& module_name, const std::optional<std::string>& log_dir, const PanicInfo& info,
                PanicWait wait) {
    // A failure inside the hook must not become a second panic.
    try {
        run_panic_hook(module_name, info, wait, PanicHookSettings{.write_stderr = write_stderr, .log_dir = log_dir});
    } catch (...) {
    }
}

void flush_pending_panic_lines() {
    std::vector<std::shared_ptr<PendingLine>> due;
    {
        std::lock_guard lock(g_pending_mutex);
        due.swap(g_pending);
        for (auto& p : due) p->taken = true;
    }
    for (auto& p : due) p->write(p->line);
}

void install_panic_hook(std::string module_name, std::optional<std::string> log_dir) {
    set_panic_hook([module_name = std::move(module_name), log_dir = std::move(log_dir)](const PanicInfo& info,
                                                                                      PanicWait wait) {
        panic_hook(module_name, log_dir, info, wait);
    });
}

}  // namespace tl::manager
