#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::launcher {

/// Substrings whose lines are dropped from the children's output.
struct LogFilter {
    std::vector<std::string> global;
    std::map<std::string, std::vector<std::string>> perProc;

    bool drop(std::string_view child, std::string_view line) const;

    /// Built from ORVEX_LOG_DROP, ORVEX_ABCI_LOG_QUIET, ORVEX_ABCI_LOG_DROP,
    /// ORVEX_COMETBFT_LOG_QUIET and ORVEX_COMETBFT_LOG_DROP (read in settings.cpp).
    static LogFilter fromEnvironment();
};

/// Lines of orvex-abci that are noise in a node's combined log (per-block and per-transaction
/// chatter); dropped unless ORVEX_ABCI_LOG_QUIET is off.
extern const std::vector<std::string> kAbciQuietList;

/// Comma-separated list: trimmed, split, items trimmed, empty items discarded.
std::vector<std::string> splitDropList(std::string_view value);

/// Truth words of the launcher: 1/y/on/yes/true and 0/n/no/off/false, lower-cased and trimmed.
/// Anything else (and empty) gives `def`.
bool parseTruth(std::string_view value, bool def);

std::string_view trimSpace(std::string_view s);

}  // namespace orvex::launcher
