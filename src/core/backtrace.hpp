#pragma once
// Stack traces for panic reports.
//
// Taking one costs a walk of the stack, and turning it into text costs symbol and line look-ups,
// so a trace is only taken when ZELKO_PANIC_BACKTRACE switches traces on (any value but empty or
// "0"), and only its frame addresses are kept until someone asks for the text.

#include <cstddef>
#include <string>
#include <vector>

namespace tl {

class Backtrace {
public:
    enum class State { Disabled, Unsupported, Captured };

    // A trace of the calling thread, without the `skip` innermost frames of the caller's own, or a
    // disabled one when traces are switched off for the process.
    [[nodiscard]] static Backtrace capture(std::size_t skip = 0);
    // Same, switched on or off by the caller.
    [[nodiscard]] static Backtrace capture(bool enabled, std::size_t skip);
    // The trace of a panic whose stack is already gone: "<unsupported>" when traces are on.
    [[nodiscard]] static Backtrace unavailable();

    [[nodiscard]] State state() const { return state_; }

    // "<disabled>", "<unsupported>", or "Backtrace [" then one "{ fn: ..., file: ..., line: ... }"
    // per frame (file and line only where they are known) joined by ", ", then "]".
    [[nodiscard]] std::string text() const;

private:
    State state_ = State::Disabled;
    std::vector<const void*> frames_;
};

// Whether stack traces are taken; off until start-up switches them on (ZELKO_PANIC_BACKTRACE).
[[nodiscard]] bool backtraces_enabled();
void enable_backtraces(bool on);

}  // namespace tl
