#pragma once
// One process-wide structured logger.
//
// A line reads: timestamp, level, the enclosing spans with their fields, the target, the message
// and the event's fields. Spans are values owned by the task that runs inside them (tasks move
// between threads, so nothing thread-local holds one); a task passes its `SpanPtr` to whatever it
// calls or spawns. The filter comes from TESSALOOM_LOG; a call whose level does not pass builds no
// text at all (see TL_LOG).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug.hpp"

namespace tl::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One event or span field: its name and its value text, already in the form to print.
struct Field {
    std::string_view name;
    std::string value;
};

// A field printed in its debug form (texts quoted, numbers and flags bare).
template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
    return Field{name, tl::debug(value)};
}
// A field printed as it is, without quotes.
[[nodiscard]] inline Field display(std::string_view name, std::string text) {
    return Field{name, std::move(text)};
}

class Span;
using SpanPtr = std::shared_ptr<Span>;

// A named scope with fields, nested in an optional parent. A field may be recorded later (the
// "instance" span learns its pid once the child runs): record it before the span is shared with
// another task.
class Span {
public:
    Span(SpanPtr parent, std::string_view target, Level level, std::string name,
         std::vector<std::pair<std::string, std::optional<std::string>>> fields)
        : parent_(std::move(parent)), target_(target), level_(level), name_(std::move(name)),
          fields_(std::move(fields)) {}

    [[nodiscard]] static SpanPtr make(SpanPtr parent, std::string_view target, std::string name,
                                      std::initializer_list<Field> fields = {},
                                      Level level = Level::Info);

    // Declares a field that has no value yet; it is left out of lines until recorded.
    void declare(std::string name) { fields_.emplace_back(std::move(name), std::nullopt); }
    void record(std::string_view name, std::string value);

    [[nodiscard]] const SpanPtr& parent() const { return parent_; }
    [[nodiscard]] std::string_view name() const { return name_; }
    [[nodiscard]] std::string_view target() const { return target_; }
    [[nodiscard]] Level level() const { return level_; }
    [[nodiscard]] const auto& fields() const { return fields_; }

private:
    SpanPtr parent_;
    std::string_view target_;
    Level level_;
    std::string name_;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields_;
};

// Installs the logger with the filter text (TESSALOOM_LOG; nullopt when unset) and colour (off
// when NO_COLOR is set and not empty). Returns false when a logger was installed already.
bool init_logging(std::optional<std::string_view> filter_spec, bool color);

// Replaces the filter (tests; also what init_logging uses). `spec` of nullopt means "unset".
void set_filter(std::optional<std::string_view> spec);
void set_color(bool on);
// Sends lines to `sink` instead of standard output (tests). nullptr restores standard output; once
// this returns, the sink it replaced is no longer called.
void set_sink(std::function<void(std::string_view line)>* sink);

[[nodiscard]] bool enabled(Level level, std::string_view target);

void emit(Level level, const Span* span, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Writes `text` to the descriptor whole, under the lock every log line is written under, so that
// neither a long line nor another writer's text (the command runner's output lines) is ever cut
// into by another thread's. A descriptor that is full for now is waited for; on any other error
// the rest is dropped.
void write_whole(int fd, std::string_view text);

// The timestamp of a line: local time "%Y-%m-%dT%H:%M:%S%.6f%:z", or "<unknown time>".
void format_log_time(std::string& out);

// Builds one complete line without writing it (exposed for tests).
[[nodiscard]] std::string format_line(Level level, const Span* span, std::string_view target,
                                      std::string_view message, std::initializer_list<Field> fields,
                                      bool color);

}  // namespace tl::log

namespace tl::targets {
inline constexpr std::string_view proxy = "tessaloom_proxy";
inline constexpr std::string_view instance = "tessaloom_proxy::tessaloom_server::instance";
inline constexpr std::string_view dynamic_config = "tessaloom_proxy::tessaloom_server::dynamic_config";
inline constexpr std::string_view server_transport = "tessaloom_proxy::tessaloom_server::transport";
inline constexpr std::string_view client = "tessaloom_proxy::tessaloom_server_client::client";
inline constexpr std::string_view client_transport = "tessaloom_proxy::tessaloom_server_client::transport";
inline constexpr std::string_view lsp = "tessaloom_proxy::tessaloom_server_protocol::ext::lsp";
inline constexpr std::string_view uri_converter = "tessaloom_proxy::tessaloom_server_protocol::ext::uri_converter";
inline constexpr std::string_view ai_config = "ai_config";
inline constexpr std::string_view pennoth_log = "pennoth::log";
inline constexpr std::string_view pennoth_event = "pennoth::event";
}  // namespace tl::targets

// TL_LOG(level, span, target, message, fields...): the message and the fields are evaluated only
// when the level passes the filter for the target. `span` is a `const Span*` (may be null).
#define TL_LOG(level_, span_, target_, message_, ...)                                          \
    do {                                                                                       \
        if (::tl::log::enabled((level_), (target_))) {                                         \
            ::tl::log::emit((level_), (span_), (target_), (message_), {__VA_ARGS__});          \
        }                                                                                      \
    } while (0)

#define TL_ERROR(span_, target_, ...) TL_LOG(::tl::log::Level::Error, span_, target_, __VA_ARGS__)
#define TL_WARN(span_, target_, ...) TL_LOG(::tl::log::Level::Warn, span_, target_, __VA_ARGS__)
#define TL_INFO(span_, target_, ...) TL_LOG(::tl::log::Level::Info, span_, target_, __VA_ARGS__)
#define TL_DEBUG(span_, target_, ...) TL_LOG(::tl::log::Level::Debug, span_, target_, __VA_ARGS__)
#define TL_TRACE(span_, target_, ...) TL_LOG(::tl::log::Level::Trace, span_, target_, __VA_ARGS__)
