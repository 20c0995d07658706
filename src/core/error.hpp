#pragma once
// Error values with a chain of context texts.
//
// A recoverable failure travels up as `Result<T>` (std::expected<T, Error>). Each layer that knows
// more about what was being done adds a short context text in front; the chain reads outermost
// first. Exceptions are kept for the unrecoverable (see core/task.hpp).

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tl {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error under a new outermost context text.
    [[nodiscard]] Error context(std::string text) && {
        chain_.insert(chain_.begin(), std::move(text));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string text) const& {
        Error e = *this;
        return std::move(e).context(std::move(text));
    }

    // Outermost text alone (what a plain display of the error shows).
    [[nodiscard]] const std::string& message() const { return chain_.front(); }
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

    // The report form: the outermost text, then, when there are causes, a blank line, "Caused by:"
    // and each cause on its own line (indented by four spaces for a single cause; numbered from 0,
    // right-aligned in five columns, for several).
    [[nodiscard]] std::string report() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context text to the error of a failed result; passes a success through unchanged.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string_view text) {
    // The text is made only for a failure: this runs on paths where nearly everything succeeds.
    if (!r) return std::unexpected(std::move(r.error()).context(std::string(text)));
    return r;
}

}  // namespace tl
