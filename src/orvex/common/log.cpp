#include "orvex/common/log.hpp"

#include "orvex/common/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>

namespace orvex {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// ---- formatting ----

void appendHexByte(std::string& out, std::uint8_t b) {
    // High nibble first, so 0xab gives "ab".
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0f];
}

void appendUintDigits(std::string& out, std::uint64_t v, int base) {
    // 24 bytes holds the longest output: UINT64_MAX has 20 decimal digits and 16 hex digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v, base);
    out.append(buf, res.ptr);
}

/// Whether a quoted text shows the character as it is. Close to Go's unicode.IsPrint: the
/// control, format, separator (other than the ASCII space) and private-use characters are
/// escaped; unassigned code points are shown.
bool isPrintable(std::uint32_t r) {
    // In ASCII only 0x20 through 0x7e are shown; the controls and DEL are escaped by the caller.
    if (r < 0x80)
        return r >= 0x20 && r < 0x7f;
    if (r <= 0xa0 || r == 0xad || r == 0x061c || r == 0x1680 || r == 0x180e || r == 0x3000 ||
        r == 0xfeff)
        return false;
    if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
        (r >= 0x205f && r <= 0x206f))
        return false;
    if ((r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe ||
        r == 0xffff)
        return false;
    // The tag block and everything from U+F0000 upward are escaped, so f3 b0 80 80 (U+F0000)
    // becomes \U000f0000.
    if ((r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000)
        return false;
    return true;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
    // Reserves room for the case with no escapes plus the two quotes; escapes grow the string
    // further.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    while (!s.empty()) {
        std::uint32_t r = 0;
        // A zero length is handled by printing exactly one byte as \xNN and moving on one byte. An
        // overlong "\xc0\xaf" therefore gives two escapes.
        const std::size_t n = decodeRune(s, r);
        if (n == 0) {
            out += "\\x";
            appendHexByte(out, static_cast<std::uint8_t>(s[0]));
            s.remove_prefix(1);
            continue;
        }
        // The quote and the backslash are checked before isPrintable, because both are printable
        // and would otherwise be copied as they are.
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrintable(r)) {
            // Copies the rune's original n bytes rather than re-encoding r.
            out.append(s.substr(0, n));
        } else {
            switch (r) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    // The remaining controls below 0x20, and DEL, use \xNN; for example 0x1f gives
                    // \x1f.
                    if (r < 0x20 || r == 0x7f) {
                        out += "\\x";
                        appendHexByte(out, static_cast<std::uint8_t>(r));
                    } else {
                        const int digits = r < 0x10000 ? 4 : 8;
                        out += r < 0x10000 ? "\\u" : "\\U";
                        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
                            out += kHexDigits[(r >> shift) & 0x0f];
                    }
            }
        }
        s.remove_prefix(n);
    }
    out += '"';
}

std::string quote(std::string_view s) {
    std::string out;
    appendQuoted(out, s);
    return out;
}

namespace fmtdetail {

void renderUint(std::string& out, std::uint64_t v, char verb) {
    // Any verb other than 'x' prints decimal, so %d, %v and %s agree for integers.
    appendUintDigits(out, v, verb == 'x' ? 16 : 10);
}

void renderInt(std::string& out, std::int64_t v, char verb) {
    if (v < 0) {
        out += '-';
        // Two's complement negation in unsigned arithmetic also covers INT64_MIN.
        renderUint(out, 0 - static_cast<std::uint64_t>(v), verb);
    } else {
        renderUint(out, static_cast<std::uint64_t>(v), verb);
    }
}

void renderBool(std::string& out, bool v, char) {
    out += v ? "true" : "false";
}

void renderDouble(std::string& out, double v, char) {
    char buf[32];
    // to_chars without a format gives the shortest text that reads back to the same double: 1.5
    // gives "1.5".
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void renderText(std::string& out, std::string_view v, char verb) {
    // %q quotes, %x writes each byte as hex ("AZ" gives "415a"), and every other verb copies the
    // text.
    if (verb == 'q') {
        appendQuoted(out, v);
    } else if (verb == 'x') {
        for (char c : v)
            appendHexByte(out, static_cast<std::uint8_t>(c));
    } else {
        out += v;
    }
}

void renderBytes(std::string& out, BytesView v, char verb) {
    // Only %x omits the "0x" prefix: bytes {0x00, 0xab} give "00ab" for %x and "0x00ab" otherwise.
    if (verb != 'x')
        out += "0x";
    for (auto b : v)
        appendHexByte(out, b);
}

void renderNil(std::string& out, char) {
    out += "<nil>";
}

// next counts arguments consumed. "%%" and a trailing lone '%' consume none.
void appendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args) {
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < fmt.size()) {
        const std::size_t pct = fmt.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(fmt.substr(i));
            break;
        }
        out.append(fmt.substr(i, pct - i));
        // A '%' as the last character has no verb: "%!(NOVERB)" is written and formatting ends.
        if (pct + 1 == fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = fmt[pct + 1];
        // The verb is always exactly one byte; any character is accepted, and the render function
        // decides how it applies.
        i = pct + 2;
        if (verb == '%') {
            out += '%';
            continue;
        }
        // "%d %d" with one argument gives "1 %!d(MISSING)".
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const Arg& a = args[next++];
        a.render(out, a.value, verb);
    }
    // Leftover arguments are rendered with 'v', so formatf("%d", 1, "x") gives "1%!(EXTRA x)".
    for (; next < args.size(); ++next) {
        out += "%!(EXTRA ";
        args[next].render(out, args[next].value, 'v');
        out += ')';
    }
}

}  // namespace fmtdetail

// ---- logging ----

namespace {

void writeStderr(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // write may accept only part of the buffer, so the loop advances by n until everything is
        // written. EINTR retries the same chunk.
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // Nowhere left to report a failing standard error.
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

struct Logger {
    std::mutex mu;
    LogSink sink;
};

Logger& logger() {
    static Logger* l = new Logger();  // Never destroyed: logging stays usable during exit.
    return *l;
}

}  // namespace

void appendLogTimePrefix(std::string& out, std::int64_t unixSeconds) {
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // localtime_r follows the process time zone (TZ), which is why the test forces UTC before
    // checking exact text.
    localtime_r(&t, &tm);
    const int fields[6] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour,        tm.tm_min,     tm.tm_sec};
    // One separator follows each field in turn: '/' after year and month, ' ' after day, ':' after
    // hour and minute, and ' ' after seconds.
    constexpr char kSeparators[] = "// :: ";
    char buf[32];
    char* p = buf;
    for (int f = 0; f < 6; ++f) {
        const int width = f == 0 ? 4 : 2;
        // Negative fields are clamped to 0. Digits are filled right to left, so month 3 gives "03"
        // and a year above 9999 keeps only its last four digits.
        unsigned v = static_cast<unsigned>(fields[f] < 0 ? 0 : fields[f]);
        for (int d = width - 1; d >= 0; --d) {
            p[d] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        p += width;
        *p++ = kSeparators[f];
    }
    out.append(buf, p);
}

LogSink setLogSink(LogSink sink) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    // The swap leaves the old sink in the parameter, which is then returned.
    std::swap(l.sink, sink);
    return sink;
}

void logLine(std::string_view msg) {
    std::string line;
    // 20 is the length of the prefix with a four-digit year.
    line.reserve(20 + msg.size() + 1);
    appendLogTimePrefix(line, static_cast<std::int64_t>(std::time(nullptr)));
    line += msg;
    // An empty message still produces a line: the prefix followed by "\n".
    if (msg.empty() || msg.back() != '\n')
        line += '\n';
    Logger& l = logger();
    // The mutex is held while the sink runs, which keeps lines whole across threads. A sink must
    // therefore not log through logLine itself.
    std::lock_guard lock(l.mu);
    if (l.sink)
        l.sink(line);
    else
        writeStderr(line);
}

struct ScopedLogCapture::State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
    // The lambda holds its own shared_ptr to State, so the stored lines live as long as any copy
    // of the sink does.
    previous_ = setLogSink([state = state_](std::string_view line) {
        constexpr std::size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
        // Drops the fixed 20-byte prefix; a shorter line becomes empty rather than failing.
        line.remove_prefix(std::min(kPrefix, line.size()));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        std::lock_guard lock(state->mu);
        state->lines.emplace_back(line);
    });
}

ScopedLogCapture::~ScopedLogCapture() {
    // Puts back the sink that was active at construction. Nested captures therefore have to end in
    // reverse order, as scopes ensure.
    setLogSink(std::move(previous_));
}

std::vector<std::string> ScopedLogCapture::lines() const {
    std::lock_guard lock(state_->mu);
    // Returns a copy made under the lock, so callers never see the vector while the sink appends
    // to it.
    return state_->lines;
}

void ScopedLogCapture::clear() {
    std::lock_guard lock(state_->mu);
    state_->lines.clear();
}

}  // namespace orvex
