/*
 * Implements FlagSet: flags are declared with addString or addBool into a name-sorted map that
 * holds each current value as a string, then parse walks the arguments, overwrites values and
 * keeps what is left as positionals. Booleans are stored as "true" or "false", so getBool is a
 * plain string compare. parseCommandLine wraps parse for a program's main, printing the text and
 * turning the outcome into an exit code. getString throws for a name never declared, treating it
 * as a programming error rather than bad user input.
 */
#include "orvex/common/flags.hpp"

#include <iostream>
#include <stdexcept>

namespace orvex {

FlagSet::FlagSet(std::string usageHead) : usageHead_(std::move(usageHead)) {}

void FlagSet::addString(std::string name, std::string defaultValue, std::string help) {
    // Declaring the same name twice replaces the earlier flag; value starts at the default, so
    // getters work even when parse is never called.
    flags_[std::move(name)] = Flag{false, defaultValue, defaultValue, std::move(help)};
}

void FlagSet::addBool(std::string name, bool defaultValue, std::string help) {
    const std::string v = defaultValue ? "true" : "false";
    flags_[std::move(name)] = Flag{true, v, v, std::move(help)};
}

bool parseGoBool(std::string_view s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        out = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        out = false;
        return true;
    }
    return false;
}

// The returned optional is the exit code to use: 0 after help, 2 after an error; nullopt tells the
// caller to carry on.
std::optional<int> FlagSet::parseCommandLine(int argc, const char* const* argv) {
    std::string err;
    switch (parse(std::vector<std::string>(argv + 1, argv + argc), err)) {
        case Outcome::Ok:
            return std::nullopt;
        case Outcome::Help:
            std::cerr << err;
            return 0;
        case Outcome::Error:
            std::cerr << err;
            return 2;
    }
    return 2;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& err) {
    // Only the positionals are reset; flag values set by an earlier parse stay until overwritten.
    positional_.clear();
    std::size_t i = 0;
    auto failWith = [&](const std::string& msg) {
        err = msg + "\n" + usage();
        return Outcome::Error;
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" or any argument not starting with a dash ends the flags, so "-" itself
        // becomes the first positional.
        if (a.size() < 2 || a[0] != '-')
            break;
        std::size_t dashes = 1;
        if (a[1] == '-') {
            // The "--" is consumed by advancing i before the break, so it does not appear among
            // the positionals.
            if (a.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
            dashes = 2;
        }
        std::string name = a.substr(dashes);
        // Rejects forms such as "---x", "-=v" and "--=v".
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failWith("bad flag syntax: " + a);
        bool hasValue = false;
        std::string value;
        // "-port=80" gives name "port" and value "80"; "-port=" gives an empty value that still
        // counts as given.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Help is only recognised when no flag of that name was declared, so a declared "help"
            // or "h" flag wins.
            if (name == "help" || name == "h") {
                err = usage();
                return Outcome::Help;
            }
            return failWith("flag provided but not defined: -" + name);
        }
        Flag& f = it->second;
        // A boolean never takes the next argument: in "-v false" v becomes true and "false" stops
        // parsing as the first positional.
        if (f.isBool) {
            bool b = true;
            if (hasValue && !parseGoBool(value, b))
                return failWith("invalid boolean value \"" + value + "\" for -" + name +
                                ": parse error");
            f.value = b ? "true" : "false";
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size())
                return failWith("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like, so "-o -v" sets o to "-v" rather
            // than treating -v as a flag.
            value = args[++i];
        }
        f.value = value;
    }
    // i now points at the first argument not consumed, or at the end.
    positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::Ok;
}

const std::string& FlagSet::getString(const std::string& name) const {
    auto it = flags_.find(name);
    if (it == flags_.end())
        throw std::logic_error("undeclared flag " + name);
    return it->second.value;
}

bool FlagSet::getBool(const std::string& name) const {
    // Any stored text other than "true" reads as false, including a string flag's value.
    return getString(name) == "true";
}

// Entries come out in map order, sorted by name; a boolean defaulting to false and a string with
// an empty default print no default.
std::string FlagSet::usage() const {
    std::string out = usageHead_;
    for (const auto& [name, f] : flags_) {
        out += "  -" + name;
        if (!f.isBool)
            out += " string";
        out += "\n    \t" + f.help;
        if (f.isBool) {
            if (f.defaultValue == "true")
                out += " (default true)";
        } else if (!f.defaultValue.empty()) {
            out += " (default \"" + f.defaultValue + "\")";
        }
        out += "\n";
    }
    return out;
}

}  // namespace orvex
