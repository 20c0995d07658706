#pragma once
// Collects the log lines written while it lives, from any thread, without colour; the default
// filter and output come back afterwards.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tl::testing {

// The configuration and rewriting targets, down to DEBUG.
inline constexpr std::string_view kConfigLogFilter =
    "ai_config=debug,tessaloom_proxy::tessaloom_server_protocol::ext::uri_converter=debug";

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace") {
        tl::log::set_color(false);
        tl::log::set_filter(filter);
        tl::log::set_sink(&sink_);
    }
    ~LogCapture() {
        tl::log::set_sink(nullptr);
        tl::log::set_filter(std::nullopt);
        tl::log::set_color(true);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines without their timestamps (each up to its first blank).
    [[nodiscard]] std::vector<std::string> untimed_lines() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }
    // Lines that contain `text`.
    [[nodiscard]] std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    [[nodiscard]] std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::function<void(std::string_view)> sink_ = [this](std::string_view l) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(l);
    };
};

}  // namespace tl::testing
