/*
 * Reads and writes a map of string keys to 64-bit integers as one flat JSON object, and recovers
 * what it can from a damaged file. decodeIntMap parses the whole text first; only when that parse
 * fails does salvageMembers walk the text by hand, keeping members up to the first break.
 * loadIntMapFile adds the file handling: a missing file gives an empty map, while an unreadable or
 * damaged one is renamed aside and logged, and whatever entries were recovered are returned.
 */
#include "orvex/app/int_map_file.hpp"

#include <boost/json.hpp>

#include "orvex/common/durable_file.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Reads members one by one from the start of a flat object, stopping at the first thing that
/// is not a member: what survives of a file cut off or overwritten part-way.
IntMap salvageMembers(std::string_view text) {
    IntMap out;
    std::size_t i = 0;
    const auto skip = [&] {
        while (i < text.size() && isSpace(text[i]))
            ++i;
    };
    skip();
    if (i >= text.size() || text[i] != '{')
        return out;
    ++i;
    for (;;) {
        skip();
        if (i >= text.size() || text[i] != '"')
            return out;
        // The key's end: the next quote not escaped by a backslash.
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"')
            j += text[j] == '\\' ? std::size_t{2} : std::size_t{1};
        if (j >= text.size())
            return out;
        boost::system::error_code ec;
        // The quoted key goes through the JSON parser so escapes such as \" come out decoded.
        const boost::json::value key = boost::json::parse(text.substr(i, j - i + 1), ec);
        if (ec || !key.is_string())
            return out;
        i = j + 1;
        skip();
        if (i >= text.size() || text[i] != ':')
            return out;
        ++i;
        skip();
        std::size_t k = i;
        if (k < text.size() && text[k] == '-')
            ++k;
        // digits marks where digits must begin after an optional minus; when none follow, as with
        // a string value, salvage stops there.
        const std::size_t digits = k;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9')
            ++k;
        // A number cut off by the end of the text may have lost digits: not kept.
        if (k == digits || k >= text.size())
            return out;
        const boost::json::value num = boost::json::parse(text.substr(i, k - i), ec);
        if (ec || !(num.is_int64() || num.is_uint64()))
            return out;
        const auto& s = key.get_string();
        // A value that fits only as unsigned, above the int64 range, is passed over without ending
        // the salvage.
        if (num.is_int64())
            out[std::string(s.data(), s.size())] = num.get_int64();
        i = k;
        skip();
        if (i >= text.size() || (text[i] != ',' && text[i] != '}'))
            return out;
        // A closing brace ends the object normally; a comma loops on to the next member.
        if (text[i] == '}')
            return out;
        ++i;
    }
}

}  // namespace

std::string encodeIntMap(const IntMap& m) {
    JsonWriter w;
    w.beginObject();
    for (const auto& [k, v] : m)
        w.int64(k, v);
    w.endObject();
    return w.take();
}

// Any value the full parse does not read as int64, such as a double like 1.5 or an integer above
// the int64 range, is skipped and counted, and the result is flagged damaged.
IntMapLoad decodeIntMap(std::string_view text) {
    IntMapLoad r;
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(text, ec);
    if (ec || !doc.is_object()) {
        r.damaged = true;
        r.problem = ec ? ec.message() : std::string("not a JSON object");
        // Salvage runs only when the text is not valid JSON or not an object; a valid object with
        // bad members keeps its good ones through the loop below instead.
        r.entries = salvageMembers(text);
        return r;
    }
    std::size_t skipped = 0;
    for (const auto& [k, v] : doc.get_object()) {
        if (v.is_int64())
            r.entries[std::string(k.data(), k.size())] = v.get_int64();
        else
            ++skipped;
    }
    if (skipped > 0) {
        r.damaged = true;
        r.problem = formatf("%d members are not integers", skipped);
    }
    return r;
}

IntMap loadIntMapFile(const std::string& path, std::string_view tag) {
    // An empty path means no file: nothing is read, renamed or logged.
    if (path.empty())
        return {};
    auto content = readWholeFile(path);
    IntMapLoad loaded;
    // A read error counts as damage: the file is set aside even though nothing was recovered from
    // it.
    if (!content) {
        loaded.damaged = true;
        loaded.problem = content.error().message;
    } else if (!content->has_value()) {
        return {};
    } else {
        loaded = decodeIntMap(**content);
    }
    if (!loaded.damaged)
        return std::move(loaded.entries);
    const auto aside = setFileAside(path);
    logf("%s %s unreadable (%s): set aside as %s, starting with %d entries", tag, path,
         loaded.problem, aside ? *aside : "(rename failed: " + aside.error().message + ")",
         loaded.entries.size());
    return std::move(loaded.entries);
}

Status saveIntMapFile(const std::string& path, const IntMap& m) {
    return writeFileDurably(path, encodeIntMap(m));
}

}  // namespace orvex::app
