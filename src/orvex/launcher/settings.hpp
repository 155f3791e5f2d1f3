#pragma once

// The launcher's environment settings, read once when it starts; the children get their own
// environment and read theirs themselves.

#include <string>

#include "orvex/launcher/log_filter.hpp"

namespace orvex::launcher {

struct LauncherSettings {
    std::string home;  // the -home default: defaultHome()
    LogFilter logFilter;
};

LauncherSettings readLauncherSettings();

/// Where the node keeps its data: ORVEX_HOME, else ~/.orvex, else ".orvex".
std::string defaultHome();

}  // namespace orvex::launcher
