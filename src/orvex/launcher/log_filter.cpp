/*
 * Decides which lines of the children's output the launcher suppresses, and parses the comma lists
 * and truth words its environment settings use. drop checks the global substrings first and then
 * the list for the named child. Empty substrings never match, so a stray empty entry cannot
 * silence a child. splitDropList and parseTruth both trim with trimSpace, which strips only ASCII
 * whitespace.
 */
#include "orvex/launcher/log_filter.hpp"

#include "orvex/common/ascii.hpp"

namespace orvex::launcher {

const std::vector<std::string> kAbciQuietList = {
    "NewEVM",          "[EVM.Call]",     "[ApplyTx]",          "[prep] height=",
    "[prep] using MakeSigner", "[prep] skipping tx", "[prep] returning", "[finalize] height=",
    "[finalize] committed",
};

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool containsAny(std::string_view line, const std::vector<std::string>& subs) {
    for (const auto& s : subs)
        if (!s.empty() && line.find(s) != std::string_view::npos)
            return true;
    return false;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string> splitDropList(std::string_view value) {
    std::vector<std::string> out;
    value = trimSpace(value);
    // Example: " a, ,b " trims to "a, ,b", giving "a", then an empty item that is skipped, then
    // "b". The loop ends when no comma remains.
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = trimSpace(value.substr(0, comma));
        if (!item.empty())
            out.emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

bool parseTruth(std::string_view value, bool def) {
    const std::string v = asciiLower(trimSpace(value));
    if (v == "1" || v == "y" || v == "on" || v == "yes" || v == "true")
        return true;
    if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false")
        return false;
    return def;
}

bool LogFilter::drop(std::string_view child, std::string_view line) const {
    if (containsAny(line, global))
        return true;
    // The map's key type is std::string with the default comparator, so the lookup needs a
    // std::string copy of child.
    auto it = perProc.find(std::string(child));
    return it != perProc.end() && containsAny(line, it->second);
}

}  // namespace orvex::launcher
