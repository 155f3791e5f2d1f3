#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvex {

/// A failure carried as a value: a message text, wrapped with context on the way up.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    /// "context: message", the way a wrapping step reports a cause.
    Error wrap(std::string_view context) const {
        std::string m;
        m.reserve(context.size() + 2 + message.size());
        m.append(context).append(": ").append(message);
        return Error{std::move(m)};
    }
    const std::string& what() const { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return fail("bad thing");`
inline std::unexpected<Error> fail(std::string msg) {
    return std::unexpected<Error>(Error{std::move(msg)});
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

/// Result of an operation that yields nothing.
using Status = std::expected<void, Error>;
inline Status ok() {
    return {};
}

}  // namespace orvex

/// Propagates a failed Result out of the current function, otherwise binds its value to `var`.
#define ORVEX_TRY(var, expr)                       \
    auto var##Res_ = (expr);                       \
    if (!var##Res_)                                \
        return fail(std::move(var##Res_.error())); \
    auto var = std::move(*var##Res_)
