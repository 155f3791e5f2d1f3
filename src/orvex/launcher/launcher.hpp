#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvex/launcher/settings.hpp"

namespace orvex::launcher {

/// The genesis file to hand to orvex-abci: the flag's value (not checked), else genesis.json
/// beside the launcher, else genesis.json in the working directory, else none.
std::optional<std::string> chooseGenesis(const std::string& flagValue, const std::string& launcherDir);

/// The program to start as "abci": orvex-abci beside the launcher when present, else by name.
std::string abciProgram(const std::string& launcherDir);

/// Runs the launcher; returns the process exit status.
int run(int argc, char** argv);

}  // namespace orvex::launcher
