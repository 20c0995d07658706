#include "core/error.hpp"

#include <fmt/format.h>

namespace tl {

std::string Error::report() const {
    if (chain_.empty()) return {};
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    ";
        // A multi-line cause keeps its lines together under the same indent.
        for (char c : chain_[1]) {
            out += c;
            if (c == '\n') out += "    ";
        }
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i - 1);
        for (char c : chain_[i]) {
            out += c;
            if (c == '\n') out += "       ";
        }
    }
    return out;
}

}  // namespace tl
