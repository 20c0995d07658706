#include "core/backtrace.hpp"

#include <boost/stacktrace.hpp>

#include "core/debug.hpp"
#include "core/env.hpp"

namespace tl {

bool backtraces_enabled() {
    static const bool enabled = [] {
        auto v = env_text("ZELKO_PANIC_BACKTRACE");
        return v && !v->empty() && *v != "0";
    }();
    return enabled;
}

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
