/*
 * Reads the launcher's environment once: the default data directory and the log filter.
 * defaultHome prefers ORVEX_HOME, then $HOME/.orvex, then the password database's home for the
 * current user, then a relative .orvex; an empty variable counts as unset. fromEnvironment layers
 * its lists: ORVEX_LOG_DROP for every child, then the built-in abci quiet list unless switched
 * off, then each child's extra drop items appended.
 */
#include "orvex/launcher/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orvex::launcher {

namespace {

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string defaultHome() {
    if (const std::string h = envOrEmpty("ORVEX_HOME"); !h.empty())
        return h;
    if (const std::string h = envOrEmpty("HOME"); !h.empty())
        return h + "/.orvex";
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::string(pw->pw_dir) + "/.orvex";
    return ".orvex";
}

LogFilter LogFilter::fromEnvironment() {
    LogFilter f;
    f.global = splitDropList(envOrEmpty("ORVEX_LOG_DROP"));

    // Creates the "abci" entry even when it stays empty. Assigning the quiet list first and
    // appending afterwards keeps user items alongside it.
    auto& abci = f.perProc["abci"];
    if (parseTruth(envOrEmpty("ORVEX_ABCI_LOG_QUIET"), true))
        abci = kAbciQuietList;
    for (auto& s : splitDropList(envOrEmpty("ORVEX_ABCI_LOG_DROP")))
        abci.push_back(std::move(s));

    // CometBFT has no built-in quiet list; the switch is read so that it can gain one.
    auto& comet = f.perProc["cometbft"];
    (void)parseTruth(envOrEmpty("ORVEX_COMETBFT_LOG_QUIET"), false);
    for (auto& s : splitDropList(envOrEmpty("ORVEX_COMETBFT_LOG_DROP")))
        comet.push_back(std::move(s));
    return f;
}

LauncherSettings readLauncherSettings() {
    return {defaultHome(), LogFilter::fromEnvironment()};
}

}  // namespace orvex::launcher
