#pragma once

// Compact JSON output for the gateway and the persisted records.
//
// Objects come in two forms: sorted objects, whose members are written in byte order of their
// keys whatever order they were added in (objects built member by member: blocks,
// transactions, receipts, ...), and ordered objects, which keep insertion order (records with
// declared fields). A key added twice to a sorted object keeps only its last value, as a map
// would.
//
// Strings are escaped as the gateway's clients expect: \" \\ \n \r \t, other control
// characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, and each byte that is not part of well-formed UTF-8 as \ufffd.
//
// Everything is appended to one string. The writer keeps its bookkeeping buffers between uses,
// so reusing one writer (clear() or take()) allocates nothing once warmed up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/bytes.hpp"

namespace orvex {

/// Appends `s` as a JSON string literal, quotes included, escaped as described above.
void appendJsonString(std::string& out, std::string_view s);

/// `s` as a JSON string literal.
std::string jsonString(std::string_view s);

/// Appends `json` laid out the way an indenting encoder writes it: each member and element on
/// its own line, `indent` repeated once per level, ": " after keys, empty containers kept as
/// {} and []. Whitespace outside strings in the input is dropped; no final newline is added.
/// The input must be valid JSON.
void appendIndentedJson(std::string& out, std::string_view json, std::string_view indent);

class JsonWriter {
  public:
    JsonWriter() = default;

    /// The text written so far.
    const std::string& str() const { return out_; }
    /// Hands over the text and starts afresh (the bookkeeping buffers are kept).
    std::string take();
    /// Starts afresh, keeping every buffer's capacity.
    void clear();
    void reserve(std::size_t n) { out_.reserve(n); }

    // Containers. A container opened inside an object needs a key first.
    JsonWriter& beginSortedObject();
    JsonWriter& beginObject();  // members kept in insertion order
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();

    /// The key of the next member of the current object.
    JsonWriter& key(std::string_view k);

    // Values: one per array element, or one after each key.
    JsonWriter& string(std::string_view v);
    JsonWriter& boolean(bool v);
    JsonWriter& boolean(const char*) = delete;  // a key without its value, not `true`
    JsonWriter& null();
    JsonWriter& int64(std::int64_t v);
    JsonWriter& uint64(std::uint64_t v);
    /// Already-encoded JSON, copied as it is (the caller vouches for it).
    JsonWriter& raw(std::string_view json);
    /// Hex quantity string: "0x" + lower-case digits without leading zeros ("0x0").
    JsonWriter& quantity(std::uint64_t v);
    /// Hex data string: "0x" + two lower-case digits per byte.
    JsonWriter& hexBytes(BytesView v);

    // Members: key and value in one call.
    JsonWriter& string(std::string_view k, std::string_view v) { return key(k).string(v); }
    JsonWriter& boolean(std::string_view k, bool v) { return key(k).boolean(v); }
    JsonWriter& null(std::string_view k) { return key(k).null(); }
    JsonWriter& int64(std::string_view k, std::int64_t v) { return key(k).int64(v); }
    JsonWriter& uint64(std::string_view k, std::uint64_t v) { return key(k).uint64(v); }
    JsonWriter& raw(std::string_view k, std::string_view json) { return key(k).raw(json); }
    JsonWriter& quantity(std::string_view k, std::uint64_t v) { return key(k).quantity(v); }
    JsonWriter& hexBytes(std::string_view k, BytesView v) { return key(k).hexBytes(v); }

  private:
    enum class Kind : std::uint8_t { Array, Object, SortedObject };
    struct Frame {
        Kind kind;
        bool empty = true;        // nothing written inside yet
        bool afterKey = false;    // objects: a key awaits its value
        std::size_t start = 0;    // objects: offset just past '{'
        std::size_t members = 0;  // sorted objects: index of its first entry in members_
    };
    struct Member {
        std::size_t keyPos, keyLen;  // raw key in keys_
        std::size_t start, end;      // the member's text in out_, comma excluded
        std::size_t seq;             // insertion order, to keep the last of equal keys
    };

    void beforeValue();
    void openObject(Kind kind);
    void sortMembers(const Frame& f);

    std::string out_;
    std::vector<Frame> frames_;
    std::vector<Member> members_;  // of every open sorted object, innermost last
    std::string keys_;             // raw keys of the members above
    std::string scratch_;
};

}  // namespace orvex
