#pragma once

// The process-wide logger and the small printf-style formatter its messages are written with.
//
// Every event is one line on standard error: "YYYY/MM/DD HH:MM:SS message\n" in local time, no
// levels. A line is assembled completely and handed to the sink in one call under a mutex, so
// lines from different threads never interleave.
//
// Format verbs (Go style, no flags or widths):
//   %d  decimal integer            %x  lower-case hex (integers; bytes and text byte by byte)
//   %s  text                       %q  double-quoted, escaped text (Go's strconv.Quote)
//   %t  true / false               %v  the value's default form; an absent value is "<nil>"
//   %w  the text of a wrapped Error                    %%  a literal percent sign
// Any argument type works with any verb in its default form when the verb does not fit it.
// Missing arguments print "%!v(MISSING)", surplus ones "%!(EXTRA value)".
//
// Supported arguments: bool, integers, floating point, text (std::string, std::string_view,
// const char*), Error, std::optional<T> and std::nullopt / nullptr (absent), byte strings
// (Bytes, BytesView, Hash: %v/%s give "0x"-prefixed hex), big integers with `toDecimal` and
// `toHexQuantity` found by argument-dependent lookup (uint256), and any type with a
// `toString()` member. Addresses print as lower-case hex; pass the EIP-55 text where a checksum is wanted.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex {

namespace fmtdetail {

/// One argument, type-erased: a pointer to it and the function that renders it for a verb.
struct Arg {
    const void* value;
    void (*render)(std::string& out, const void* value, char verb);
};

void renderInt(std::string& out, std::int64_t v, char verb);
void renderUint(std::string& out, std::uint64_t v, char verb);
void renderBool(std::string& out, bool v, char verb);
void renderDouble(std::string& out, double v, char verb);
void renderText(std::string& out, std::string_view v, char verb);
void renderBytes(std::string& out, BytesView v, char verb);
void renderNil(std::string& out, char verb);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void renderValue(std::string& out, const T& v, char verb) {
    if constexpr (std::is_same_v<T, bool>) {
        renderBool(out, v, verb);
    } else if constexpr (std::is_same_v<T, char>) {
        renderText(out, std::string_view(&v, 1), verb);
    } else if constexpr (std::is_enum_v<T>) {
        renderValue(out, static_cast<std::underlying_type_t<T>>(v), verb);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        renderInt(out, static_cast<std::int64_t>(v), verb);
    } else if constexpr (std::is_integral_v<T>) {
        renderUint(out, static_cast<std::uint64_t>(v), verb);
    } else if constexpr (std::is_floating_point_v<T>) {
        renderDouble(out, static_cast<double>(v), verb);
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
        renderNil(out, verb);
    } else if constexpr (std::is_pointer_v<T> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
        if (v == nullptr)
            renderNil(out, verb);
        else
            renderText(out, std::string_view(v), verb);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        renderText(out, std::string_view(v), verb);
    } else if constexpr (std::is_same_v<T, Error>) {
        renderText(out, v.message, verb);
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            renderValue(out, *v, verb);
        else
            renderNil(out, verb);
    } else if constexpr (std::is_convertible_v<const T&, BytesView>) {
        renderBytes(out, BytesView(v), verb);
    } else if constexpr (requires { toDecimal(v); }) {
        // Big integers (uint256): decimal for %d and %v, hex without prefix for %x.
        if (verb == 'x') {
            const std::string hex = toHexQuantity(v);
            out.append(std::string_view(hex).substr(2));
        } else {
            out += toDecimal(v);
        }
    } else if constexpr (requires { v.toString(); }) {
        renderValue(out, v.toString(), verb);
    } else {
        static_assert(sizeof(T) == 0, "no text form for this argument type");
    }
}

template <typename T>
void renderErased(std::string& out, const void* value, char verb) {
    renderValue(out, *static_cast<const T*>(value), verb);
}

template <typename T>
Arg makeArg(const T& v) {
    return Arg{&v, &renderErased<T>};
}

void appendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args);

}  // namespace fmtdetail

/// Appends `fmt` with its verbs replaced by the arguments (see the verbs above).
template <typename... Args>
void appendf(std::string& out, std::string_view fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        fmtdetail::appendFormatted(out, fmt, {});
    } else {
        const fmtdetail::Arg erased[] = {fmtdetail::makeArg(args)...};
        fmtdetail::appendFormatted(out, fmt, erased);
    }
}

/// `fmt` with its verbs replaced by the arguments, as a new string.
template <typename... Args>
std::string formatf(std::string_view fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(Args));
    appendf(out, fmt, args...);
    return out;
}

/// Appends `s` double-quoted the way Go's strconv.Quote writes it: printable characters as
/// they are, \a \b \f \n \r \t \v \\ \" escaped, other control bytes as \xNN, invalid UTF-8
/// bytes as \xNN, other unprintable characters as \uNNNN or \UNNNNNNNN.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

/// Receives each complete line: the time prefix, the message and the final newline.
using LogSink = std::function<void(std::string_view line)>;

/// Replaces the process-wide sink and returns the previous one; an empty function restores
/// the default, which writes to standard error.
LogSink setLogSink(LogSink sink);

/// Logs one line: the local time prefix, then `msg`, then a newline unless `msg` ends in one.
void logLine(std::string_view msg);

/// Logs one line formatted from `fmt` and the arguments (see the verbs above).
template <typename... Args>
void logf(std::string_view fmt, const Args&... args) {
    std::string msg;
    msg.reserve(fmt.size() + 16 * sizeof...(Args));
    appendf(msg, fmt, args...);
    logLine(msg);
}

/// Appends the line prefix "YYYY/MM/DD HH:MM:SS " for the given Unix time in local time.
void appendLogTimePrefix(std::string& out, std::int64_t unixSeconds);

/// For tests: while alive, collects logged messages (without the time prefix and the final
/// newline) instead of writing them to standard error; restores the previous sink on exit.
class ScopedLogCapture {
  public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    /// The messages so far, oldest first.
    std::vector<std::string> lines() const;
    void clear();

  private:
    struct State;
    std::shared_ptr<State> state_;
    LogSink previous_;
};

}  // namespace orvex
