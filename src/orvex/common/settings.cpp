/*
 * Reads settings from environment variables. getEnv turns an unset variable into an empty string,
 * and parseDecimalInt64 and parseBoolWord turn text into values. The readers add defaults, bounds
 * and log lines on top of these. Every reader treats an empty value exactly like an unset one.
 * parseExecBoolEnv and parseEnvInt fall back silently, while the other readers log when they fall
 * back.
 */
#include "orvex/common/settings.hpp"

#include <cstdlib>
#include <limits>

#include "orvex/common/ascii.hpp"
#include "orvex/common/log.hpp"

namespace orvex {
namespace {

/// true / false for the recognised words, nullopt for anything else.
std::optional<bool> parseBoolWord(std::string_view raw) {
    // Lower-casing first lets "TRUE" and "Yes" match, but nothing is trimmed, so " true" is not a
    // recognised word.
    const std::string v = asciiLower(raw);
    if (v == "1" || v == "true" || v == "yes" || v == "on")
        return true;
    if (v == "0" || v == "false" || v == "no" || v == "off")
        return false;
    return std::nullopt;
}

}  // namespace

std::string getEnv(std::string_view name) {
    // std::getenv needs a NUL-terminated name, which a string_view does not promise, so the name
    // is copied into a std::string.
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulate the magnitude in unsigned arithmetic so that INT64_MIN is representable.
    const std::uint64_t limit = negative
                                    ? std::uint64_t{1} << 63
                                    : static_cast<std::uint64_t>(
                                          std::numeric_limits<std::int64_t>::max());
    std::uint64_t mag = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit before the multiply can pass the limit. For a positive value, when mag
        // is 922337203685477580: d = 7 gives (limit - 7) / 10 = 922337203685477580, which is not
        // greater, so INT64_MAX is accepted. d = 8 gives 922337203685477579 < mag, so it is
        // rejected.
        if (mag > (limit - d) / 10)
            return std::nullopt;
        mag = mag * 10 + d;
    }
    if (negative)
        return static_cast<std::int64_t>(0 - mag);
    return static_cast<std::int64_t>(mag);
}

bool parseBoolEnv(std::string_view name, bool def) {
    const std::string raw = getEnv(name);
    if (raw.empty())
        return def;
    if (const auto v = parseBoolWord(raw))
        return *v;
    logf("[init] invalid %s value %q, using default %v", name, raw, def);
    return def;
}

std::int64_t parseInt64EnvIn(std::string_view name, std::int64_t def, std::int64_t lo,
                             std::int64_t hi) {
    const std::string raw = getEnv(name);
    if (raw.empty())
        return def;
    const auto v = parseDecimalInt64(raw);
    // lo and hi are inclusive. A parse failure and an out-of-range value produce the same log
    // line.
    if (!v || *v < lo || *v > hi) {
        logf("[init] invalid %s value %q, using default %d", name, raw, def);
        return def;
    }
    return *v;
}

std::int64_t parseInt64Env(std::string_view name, std::int64_t def) {
    return parseInt64EnvIn(name, def, 0, std::numeric_limits<std::int64_t>::max());
}

std::int64_t parseBpsEnv(std::string_view name, std::int64_t def) {
    return parseInt64EnvIn(name, def, 0, 10000);
}

bool parseExecBoolEnv(std::string_view name, bool def) {
    // An unset or empty variable reaches parseBoolWord as "", which matches no word, so it also
    // gives def.
    return parseBoolWord(getEnv(name)).value_or(def);
}

std::int64_t parseEnvInt(std::string_view name, std::int64_t def) {
    // There is no range check: "-1" yields -1.
    return parseDecimalInt64(getEnv(name)).value_or(def);
}

std::int64_t withinRange(std::string_view name, std::int64_t value, std::int64_t def,
                         std::int64_t lo, std::int64_t hi) {
    // Both bounds are inclusive.
    if (value >= lo && value <= hi)
        return value;
    logf("[init] %s value %d out of range [%d, %d], using default %d", name, value, lo, hi, def);
    return def;
}

std::vector<std::string> setInEnvironment(std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    // A variable set to an empty string counts as unset and is not reported.
    for (std::string_view n : names)
        if (!getEnv(n).empty())
            out.emplace_back(n);
    return out;
}

}  // namespace orvex
