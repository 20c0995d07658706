#include "core/backtrace.hpp"

#include <atomic>

#include <boost/stacktrace.hpp>

#include "core/debug.hpp"

namespace tl {

namespace {
// Set once at start-up, read by any thread that panics.
std::atomic<bool> g_backtraces{false};
}  // namespace

bool backtraces_enabled() { return g_backtraces.load(std::memory_order_relaxed); }

void enable_backtraces(bool on) { g_backtraces.store(on, std::memory_order_relaxed); }

Backtrace Backtrace::capture(std::size_t skip) { return capture(backtraces_enabled(), skip + 1); }

Backtrace Backtrace::capture(bool enabled, std::size_t skip) {
    Backtrace bt;
    if (!enabled) return bt;
    // One more frame to skip: this function's own.
    boost::stacktrace::stacktrace st(skip + 1, static_cast<std::size_t>(-1));
    if (st.empty()) {
        bt.state_ = State::Unsupported;
        return bt;
    }
    bt.state_ = State::Captured;
    bt.frames_.reserve(st.size());
    for (const auto& frame : st) bt.frames_.push_back(frame.address());
    return bt;
}

Backtrace Backtrace::unavailable() {
    Backtrace bt;
    if (backtraces_enabled()) bt.state_ = State::Unsupported;
    return bt;
}

std::string Backtrace::text() const {
    switch (state_) {
        case State::Disabled:
            return "<disabled>";
        case State::Unsupported:
            return "<unsupported>";
        case State::Captured:
            break;
    }
    std::string out = "Backtrace [";
    bool first = true;
    for (const void* address : frames_) {
        boost::stacktrace::frame frame(address);
        if (!first) out += ", ";
        first = false;
        std::string name = frame.name();
        out += "{ fn: ";
        out += name.empty() ? std::string("<unknown>") : debug(name);
        std::string file = frame.source_file();
        if (!file.empty()) {
            out += ", file: " + debug(file);
            std::size_t line = frame.source_line();
            if (line != 0) out += ", line: " + std::to_string(line);
        }
        out += " }";
    }
    out += "]";
    return out;
}

}  // namespace tl
