/*
 * Produces JSON text: string escaping, a re-indenter for finished JSON, and the streaming
 * JsonWriter. The writer appends to out_ while a stack of frames records each open container's
 * kind, whether it has members yet and whether a key awaits its value; any misuse aborts through
 * check. For a sorted object each key and its member's byte offset are recorded in members_ and
 * keys_, and at endObject the member texts are re-emitted in key order, keeping only the last
 * value of a repeated key. Calls must follow document order: a key and then one value inside
 * objects, bare values inside arrays.
 */
#include "orvex/common/json_writer.hpp"

#include "orvex/common/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace orvex {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

/// Bytes that can be copied into a string literal as they are.
constexpr std::array<bool, 256> kPlain = [] {
    // Bytes 0x20 to 0x7f are plain except quote, backslash, '<', '>' and '&'; control characters
    // and every byte from 0x80 up take the slow path.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[static_cast<std::size_t>(c)] = true;
    for (char c : {'"', '\\', '<', '>', '&'})
        t[static_cast<std::uint8_t>(c)] = false;
    return t;
}();

void appendUnicodeEscape(std::string& out, unsigned v) {
    char buf[6] = {'\\', 'u', kHexDigits[(v >> 12) & 0xf], kHexDigits[(v >> 8) & 0xf],
                   kHexDigits[(v >> 4) & 0xf], kHexDigits[v & 0xf]};
    out.append(buf, sizeof buf);
}

/// Misuse of the writer is a bug in the calling code; stop before writing broken JSON.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "JsonWriter misuse: %s\n", what);
        std::abort();
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        // Copies the longest run of plain bytes in one append rather than byte by byte.
        std::size_t run = i;
        while (run < n && kPlain[p[run]])
            ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n)
            break;
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: appendUnicodeEscape(out, c);  // control characters and < > &
            }
            ++i;
            continue;
        }
        std::uint32_t rune;
        const std::size_t len = decodeRune(s.substr(i), rune);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
        } else if (rune == 0x2028 || rune == 0x2029) {
            appendUnicodeEscape(out, rune);
            // Both code points take three bytes in UTF-8, so three input bytes are consumed for
            // their escape.
            i += 3;
        } else {
            out.append(s.data() + i, len);
            i += len;
        }
    }
    out += '"';
}

std::string jsonString(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

// Whitespace outside strings is dropped and rebuilt: {"a":[1,2]} with indent "  " becomes "{\n
// \"a\": [\n    1,\n    2\n  ]\n}", while empty containers stay "{}" and "[]".
void appendIndentedJson(std::string& out, std::string_view json, std::string_view indent) {
    out.reserve(out.size() + json.size() + json.size() / 2);
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    bool opened = false;  // a container was just opened: its first line is still to start
    const auto newline = [&](std::size_t d) {
        out += '\n';
        for (std::size_t i = 0; i < d; ++i)
            out += indent;
    };
    for (const char c : json) {
        if (inString) {
            out += c;
            // Tracking the escape keeps an escaped quote from ending the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        // Depth rises only once the container proves non-empty, which keeps "[]" on one line.
        if (opened && c != '}' && c != ']') {
            newline(++depth);
        }
        const bool wasOpened = opened;
        opened = false;
        switch (c) {
            case '"':
                inString = true;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                opened = true;
                break;
            case ',':
                out += c;
                newline(depth);
                break;
            case ':':
                out += ": ";
                break;
            case '}':
            case ']':
                // wasOpened means the container was empty and depth never rose, so there is
                // nothing to unindent.
                if (!wasOpened && depth > 0)
                    newline(--depth);
                out += c;
                break;
            default:
                out += c;
        }
    }
}

std::string JsonWriter::take() {
    std::string result = std::move(out_);
    // out_ is reassigned because a moved-from string has no guaranteed content.
    out_ = std::string();
    clear();
    return result;
}

void JsonWriter::clear() {
    out_.clear();
    frames_.clear();
    members_.clear();
    keys_.clear();
}

void JsonWriter::beforeValue() {
    // At top level nothing is checked or written before a value.
    if (frames_.empty())
        return;
    Frame& f = frames_.back();
    if (f.kind == Kind::Array) {
        if (!f.empty)
            out_ += ',';
        f.empty = false;
    } else {
        // Inside an object a value is only allowed right after its key.
        check(f.afterKey, "object value without a key");
        f.afterKey = false;
    }
}

JsonWriter& JsonWriter::key(std::string_view k) {
    check(!frames_.empty() && frames_.back().kind != Kind::Array && !frames_.back().afterKey,
          "key outside an object or twice in a row");
    Frame& f = frames_.back();
    if (!f.empty)
        out_ += ',';
    f.empty = false;
    f.afterKey = true;
    if (f.kind == Kind::SortedObject) {
        // Records where the key lives in keys_, its length, where the member's text starts (its
        // opening quote, after any comma), an end filled in by sortMembers, and a sequence number
        // for ordering duplicates.
        members_.push_back(Member{keys_.size(), k.size(), out_.size(), 0, members_.size()});
        keys_ += k;
    }
    appendJsonString(out_, k);
    out_ += ':';
    return *this;
}

void JsonWriter::openObject(Kind kind) {
    beforeValue();
    out_ += '{';
    // The frame starts empty with no key pending, records the offset just after '{' and the index
    // of its first member entry.
    frames_.push_back(Frame{kind, true, false, out_.size(), members_.size()});
}

JsonWriter& JsonWriter::beginSortedObject() {
    openObject(Kind::SortedObject);
    return *this;
}

JsonWriter& JsonWriter::beginObject() {
    openObject(Kind::Object);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    check(!frames_.empty() && frames_.back().kind != Kind::Array && !frames_.back().afterKey,
          "endObject without an open object, or after a key");
    const Frame f = frames_.back();
    frames_.pop_back();
    // A nested sorted object is sorted and its entries trimmed at its own end, so members_ and
    // keys_ behave as stacks for the enclosing object.
    if (f.kind == Kind::SortedObject)
        sortMembers(f);
    out_ += '}';
    return *this;
}

void JsonWriter::sortMembers(const Frame& f) {
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.members);
    const auto last = members_.end();
    const auto keyOf = [this](const Member& m) {
        return std::string_view(keys_).substr(m.keyPos, m.keyLen);
    };
    bool ordered = true;
    for (auto it = first; it != last; ++it) {
        // Each member ends one byte before the next one's start, skipping the comma; the last ends
        // at the current size, since '}' is not yet written. For {"b":1,"a":2} the body starts at
        // 1, so "b" spans 1 to 6 and "a" starts at 7.
        it->end = (it + 1 != last) ? (it + 1)->start - 1 : out_.size();  // next one's comma
        // Equal neighbouring keys also count as out of order, so duplicates always go through the
        // rewrite.
        if (it != first && !(keyOf(*(it - 1)) < keyOf(*it)))
            ordered = false;
    }
    if (!ordered) {
        std::sort(first, last, [&](const Member& a, const Member& b) {
            const int c = keyOf(a).compare(keyOf(b));
            // Ties fall back to seq, so among equal keys the value written last sorts last in its
            // group.
            return c != 0 ? c < 0 : a.seq < b.seq;
        });
        // The body is copied out, out_ is cut back to just after '{', and members are re-appended
        // from the copy.
        scratch_.assign(out_, f.start);
        out_.resize(f.start);
        bool firstOut = true;
        for (auto it = first; it != last; ++it) {
            if (it + 1 != last && keyOf(*it) == keyOf(*(it + 1)))
                continue;  // a later value for the same key replaces this one
            if (!firstOut)
                out_ += ',';
            firstOut = false;
            // Offsets were recorded in out_, so they are shifted by f.start to index into
            // scratch_.
            out_.append(scratch_, it->start - f.start, it->end - it->start);
        }
    }
    if (first != last)
        keys_.resize(first->keyPos);
    members_.resize(f.members);
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out_ += '[';
    frames_.push_back(Frame{Kind::Array, true, false, out_.size(), members_.size()});
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    check(!frames_.empty() && frames_.back().kind == Kind::Array,
          "endArray without an open array");
    frames_.pop_back();
    out_ += ']';
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
    beforeValue();
    appendJsonString(out_, v);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::int64(std::int64_t v) {
    beforeValue();
    // 24 bytes cover the longest 64-bit value, 19 digits plus a sign, or 20 digits unsigned.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
}

JsonWriter& JsonWriter::uint64(std::uint64_t v) {
    beforeValue();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    beforeValue();
    // Appended unchanged; the caller is responsible for it being exactly one valid JSON value.
    out_ += json;
    return *this;
}

JsonWriter& JsonWriter::quantity(std::uint64_t v) {
    beforeValue();
    char buf[24] = {'"', '0', 'x'};
    // Base 16 gives lower-case digits without leading zeros: 0 gives "0x0", 255 gives "0xff".
    char* end = std::to_chars(buf + 3, buf + sizeof buf, v, 16).ptr;
    *end++ = '"';
    out_.append(buf, end);
    return *this;
}

JsonWriter& JsonWriter::hexBytes(BytesView v) {
    beforeValue();
    const std::size_t at = out_.size();
    // Four extra bytes for the two quotes and "0x"; the digits are then written in place into the
    // resized string.
    out_.resize(at + 4 + 2 * v.size());
    char* p = out_.data() + at;
    *p++ = '"';
    *p++ = '0';
    *p++ = 'x';
    for (auto b : v) {
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0x0f];
    }
    *p = '"';
    return *this;
}

}  // namespace orvex
