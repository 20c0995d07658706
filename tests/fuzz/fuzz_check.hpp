#pragma once
// What the fuzz harnesses share: a failed property stops the run, so that the driver (or
// libFuzzer) keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tl::fuzz {

[[noreturn]] inline void property_failed(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

#define TL_FUZZ_CHECK(cond, detail)                                       \
    do {                                                                  \
        if (!(cond)) ::tl::fuzz::property_failed(#cond, (detail));        \
    } while (0)

}  // namespace tl::fuzz
