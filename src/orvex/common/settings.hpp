#pragma once

// Readers of settings from environment variables. Start-up never fails on a setting: a bad
// value falls back to the default, with a log line where the reader says so.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

/// The variable's text; empty when it is unset.
std::string getEnv(std::string_view name);

/// A signed decimal 64-bit integer: an optional '+' or '-' and at least one digit, nothing
/// else (no spaces); nullopt on any other text or on overflow.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

/// Boolean setting: lower-cased, "1"/"on"/"yes"/"true" and "0"/"no"/"off"/"false". Unset or
/// empty gives `def` silently; any other text logs
/// "[init] invalid NAME value "TEXT", using default true|false" and gives `def`.
bool parseBoolEnv(std::string_view name, bool def);

/// Decimal 64-bit setting in lo…hi. Unset or empty gives `def` silently; a parse error or a
/// value outside lo…hi logs "[init] invalid NAME value "TEXT", using default N" and gives `def`.
std::int64_t parseInt64EnvIn(std::string_view name, std::int64_t def, std::int64_t lo,
                             std::int64_t hi);

/// Non-negative decimal 64-bit setting (zero accepted). Unset or empty gives `def` silently;
/// a parse error or a negative value logs "[init] invalid NAME value "TEXT", using default N".
std::int64_t parseInt64Env(std::string_view name, std::int64_t def);

/// Basis-point setting in 0…10000. Unset or empty gives `def` silently; a parse error or a
/// value out of range logs "[init] invalid NAME value "TEXT", using default N".
std::int64_t parseBpsEnv(std::string_view name, std::int64_t def);

/// The executor's boolean reader: lower-cased without trimming, "1"/"true"/"yes"/"on" and
/// "0"/"false"/"no"/"off"; anything else, empty or unset gives `def`. Never logs.
bool parseExecBoolEnv(std::string_view name, bool def);

/// The gateway's integer reader: a signed decimal integer; unset, empty or not an integer gives
/// `def`. Never logs; range checks are left to the caller.
std::int64_t parseEnvInt(std::string_view name, std::int64_t def);

/// Keeps a parsed setting inside what the node can safely run with: a value outside [lo, hi]
/// logs "[init] NAME value V out of range [lo, hi], using default D" and gives `def`.
std::int64_t withinRange(std::string_view name, std::int64_t value, std::int64_t def,
                         std::int64_t lo, std::int64_t hi);

/// The names among `names` that are set (non-empty) in the environment.
std::vector<std::string> setInEnvironment(std::initializer_list<std::string_view> names);

}  // namespace orvex
