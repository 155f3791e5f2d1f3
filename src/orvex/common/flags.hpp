#pragma once

// Command-line flags in the style of Go's standard flag package, which the programs' users know:
// single or double dash, "-name value" or "-name=value", booleans only as "-name" or
// "-name=true|false", parsing stops at the first non-flag argument or after "--".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class FlagSet {
public:
    /// `usageHead` is printed before the flag defaults on a parse error or -h.
    explicit FlagSet(std::string usageHead);

    void addString(std::string name, std::string defaultValue, std::string help);
    void addBool(std::string name, bool defaultValue, std::string help);

    enum class Outcome { Ok, Help, Error };
    /// Parses `args` (without the program name). On Error or Help the message and usage text
    /// have been written to `err`; the caller exits with 2 (Error) or 0 (Help).
    Outcome parse(const std::vector<std::string>& args, std::string& err);

    /// Parses a program's command line (argv[0] is skipped). On -h or a bad flag the message
    /// and usage go to standard error and the exit code is returned (0 or 2); nullopt means go on.
    std::optional<int> parseCommandLine(int argc, const char* const* argv);

    const std::string& getString(const std::string& name) const;
    bool getBool(const std::string& name) const;
    /// Arguments left after the flags.
    const std::vector<std::string>& positional() const { return positional_; }
    /// The usage head followed by every flag's name, type, help and non-zero default.
    std::string usage() const;

private:
    struct Flag {
        bool isBool = false;
        std::string value;
        std::string defaultValue;
        std::string help;
    };
    std::string usageHead_;
    std::map<std::string, Flag> flags_;  // sorted by name, as the defaults are printed
    std::vector<std::string> positional_;
};

/// Go's strconv.ParseBool: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool parseGoBool(std::string_view s, bool& out);

}  // namespace orvex
