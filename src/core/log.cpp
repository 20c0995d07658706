#include "core/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/text.hpp"

namespace tl::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    int level;           // 0 = off, else the most verbose Level that passes
};

struct Filter {
    std::vector<Directive> directives;  // most specific (longest target) first
    int max_level = 0;
};

std::atomic<const Filter*> g_filter{nullptr};
std::atomic<bool> g_color{true};
std::atomic<std::function<void(std::string_view)>*> g_sink{nullptr};
std::atomic<bool> g_installed{false};

std::optional<int> parse_level(std::string_view s) {
    std::string lower = ascii_lower(s);
    if (lower == "off") return 0;
    if (lower == "error") return 1;
    if (lower == "warn") return 2;
    if (lower == "info") return 3;
    if (lower == "debug") return 4;
    if (lower == "trace") return 5;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// Reads one directive: "level", "target" (everything for that target) or "target=level".
std::optional<Directive> parse_directive(std::string_view piece) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(piece)) return Directive{"", *lvl};
        if (valid_target(piece)) return Directive{std::string(piece), 5};
        return std::nullopt;
    }
    auto target = piece.substr(0, eq);
    auto lvl = parse_level(piece.substr(eq + 1));
    if (!lvl || !valid_target(target)) return std::nullopt;
    return Directive{std::string(target), *lvl};
}

const Filter* build_filter(std::optional<std::string_view> spec) {
    auto* f = new Filter;
    auto info_only = [&] {
        f->directives = {Directive{"", 3}};
    };
    if (!spec) {
        info_only();
    } else {
        std::string_view rest = *spec;
        bool ok = true;
        while (true) {
            auto comma = rest.find(',');
            auto piece = rest.substr(0, comma);
            if (!piece.empty()) {
                auto d = parse_directive(piece);
                if (!d) {
                    ok = false;
                    break;
                }
                f->directives.push_back(std::move(*d));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!ok) {
            f->directives.clear();
            info_only();
        }
    }
    std::stable_sort(f->directives.begin(), f->directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    for (const auto& d : f->directives) f->max_level = std::max(f->max_level, d.level);
    return f;
}

const Filter& current_filter() {
    const Filter* f = g_filter.load(std::memory_order_acquire);
    if (f) return *f;
    // Before init_logging, behave as the default filter.
    static const std::unique_ptr<const Filter> fallback(build_filter(std::nullopt));
    return *fallback;
}

constexpr std::string_view level_text(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "     ";
}

constexpr std::string_view level_color(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

void append_spans(std::string& out, const Span* span, bool color) {
    if (!span) return;
    // Outermost first: collect the chain, then walk it backwards.
    const Span* chain[32];
    int n = 0;
    for (const Span* s = span; s && n < 32; s = s->parent().get()) chain[n++] = s;
    bool any = false;
    for (int i = n - 1; i >= 0; --i) {
        const Span* s = chain[i];
        if (!enabled(s->level(), s->target())) continue;
        any = true;
        if (color) out += kBold;
        out += s->name();
        bool opened = false;
        for (const auto& [name, value] : s->fields()) {
            if (!value) continue;
            out += opened ? " " : "{";
            opened = true;
            out += name;
            out += '=';
            out += *value;
        }
        if (opened) out += '}';
        if (color) out += kReset;
        if (color) out += kDim;
        out += ':';
        if (color) out += kReset;
    }
    if (any) out += ' ';
}

}  // namespace

SpanPtr Span::make(SpanPtr parent, std::string_view target, std::string name,
                   std::initializer_list<Field> fields, Level level) {
    std::vector<std::pair<std::string, std::optional<std::string>>> fs;
    fs.reserve(fields.size());
    for (const auto& f : fields) fs.emplace_back(std::string(f.name), f.value);
    return std::make_shared<Span>(std::move(parent), target, level, std::move(name), std::move(fs));
}

void Span::record(std::string_view name, std::string value) {
    for (auto& [n, v] : fields_) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    fields_.emplace_back(std::string(name), std::move(value));
}

void set_filter(std::optional<std::string_view> spec) {
    // Filters are few and small; an old one is kept so that a concurrent reader stays valid.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<const Filter>> all;
    const Filter* f = build_filter(spec);
    {
        std::lock_guard lock(mutex);
        all.emplace_back(f);
    }
    g_filter.store(f, std::memory_order_release);
}

void set_color(bool on) { g_color.store(on, std::memory_order_relaxed); }

// Held around each call of a sink and by set_sink, so that a sink taken away is no longer in use
// once set_sink returns (its owner may then destroy it). Without a sink it is never taken.
static std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

void set_sink(std::function<void(std::string_view)>* sink) {
    std::lock_guard lock(sink_mutex());
    g_sink.store(sink, std::memory_order_release);
}

bool init_logging(std::optional<std::string_view> filter_spec, bool color) {
    if (g_installed.exchange(true)) return false;
    set_filter(filter_spec);
    set_color(color);
    return true;
}

bool enabled(Level level, std::string_view target) {
    const Filter& f = current_filter();
    int lvl = static_cast<int>(level);
    if (lvl > f.max_level) return false;
    for (const auto& d : f.directives) {
        if (target.starts_with(d.target)) return lvl <= d.level;
    }
    return false;
}

void format_log_time(std::string& out) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = system_clock::to_time_t(now);
    auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) {
        out += "<unknown time>";
        return;
    }
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (n == 0) {
        out += "<unknown time>";
        return;
    }
    out.append(buf, n);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), ".{:06}{}{:02}:{:02}", micros, sign, off / 3600, (off % 3600) / 60);
}

std::string format_line(Level level, const Span* span, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
    std::string out;
    out.reserve(128 + message.size());
    if (color) out += kDim;
    format_log_time(out);
    if (color) out += kReset;
    out += ' ';
    if (color) out += level_color(level);
    out += level_text(level);
    if (color) out += kReset;
    out += ' ';
    append_spans(out, span, color);
    if (color) out += kDim;
    out += target;
    out += ':';
    if (color) out += kReset;
    out += ' ';
    out += message;
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    out += '\n';
    return out;
}

void emit(Level level, const Span* span, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    std::string line = format_line(level, span, target, message, fields, g_color.load(std::memory_order_relaxed));
    if (g_sink.load(std::memory_order_acquire)) {
        std::lock_guard lock(sink_mutex());
        if (auto* sink = g_sink.load(std::memory_order_acquire)) {
            (*sink)(line);
            return;
        }
    }
    write_whole(STDOUT_FILENO, line);
}

void write_whole(int fd, std::string_view text) {
    // A pipe takes a long line in parts; without the lock another thread's line could land
    // between them.
    static std::mutex output;
    std::lock_guard lock(output);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard output left non-blocking by whoever started the proxy.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace tl::log
