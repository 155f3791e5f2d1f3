/*
 * Reads numbers, booleans, hex bytes, addresses and hashes out of JSON objects, with each error
 * naming the field. parseObject first rewrites the text so long bare integers become strings, then
 * parses it with Boost.JSON and demands an object. The readers then take values located through
 * find, which treats JSON null like an absent key. Integer readers accept JSON integers or
 * strings, and toUint64 reuses toUint256 for strings before checking the 64-bit range. The opt
 * readers return an empty optional for a missing or null key and an error only for a present,
 * malformed value.
 */
#include "orvex/core/json.hpp"

#include <boost/json/parse.hpp>

#include "orvex/common/hex.hpp"

namespace orvex::core::json {

namespace bj = boost::json;

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// Copies `text`, wrapping bare integer literals of 20 digits or more in quotes.
std::string quoteLongIntegers(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    // Tracks whether the scan is inside a string literal, so digits within strings are copied
    // untouched.
    bool inString = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            // An escaped character is copied together with its backslash and skipped, so an
            // escaped quote does not end the string.
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"')
                inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out.push_back(c);
            ++i;
            continue;
        }
        // A number token runs over digits, signs, points and exponent letters; only a token of 20
        // or more characters that are all digits gets quoted. So 123456789012345678901234 becomes
        // "123456789012345678901234", while -12345678901234567890123 stays bare because of its
        // sign.
        if (isDigit(c) || c == '-') {
            std::size_t j = i + 1;
            while (j < text.size() && (isDigit(text[j]) || text[j] == '.' || text[j] == 'e' ||
                                       text[j] == 'E' || text[j] == '+' || text[j] == '-'))
                ++j;
            const std::string_view tok = text.substr(i, j - i);
            bool plain = tok.size() >= 20;
            for (char t : tok)
                plain = plain && isDigit(t);
            if (plain) {
                out.push_back('"');
                out.append(tok);
                out.push_back('"');
            } else {
                out.append(tok);
            }
            i = j;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// Builds the shared "<field>: expected <what>" error.
std::unexpected<Error> typeError(std::string_view name, std::string_view want) {
    return fail(std::string(name) + ": expected " + std::string(want));
}

}  // namespace

Result<bj::object> parseObject(std::string_view text) {
    const std::string prepared = quoteLongIntegers(text);
    boost::system::error_code ec;
    // This overload reports a parse failure through the error code instead of throwing.
    bj::value v = bj::parse(prepared, ec);
    if (ec)
        return fail("invalid JSON: " + ec.message());
    if (!v.is_object())
        return fail("invalid JSON: expected an object");
    // Moves the object out of the parsed value instead of copying it.
    return std::move(v.as_object());
}

const bj::value* find(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    // JSON null counts as absent, so callers treat {"baseFee": null} like a missing key.
    if (v == nullptr || v->is_null())
        return nullptr;
    return v;
}

Result<uint256> toUint256(const bj::value& v, std::string_view name) {
    if (v.is_uint64())
        return uint256{v.get_uint64()};
    // Negative JSON integers are rejected; non-negative int64 values are converted directly.
    if (v.is_int64()) {
        if (v.get_int64() < 0)
            return typeError(name, "a non-negative integer");
        return uint256{static_cast<std::uint64_t>(v.get_int64())};
    }
    if (v.is_string()) {
        std::string s(v.get_string().c_str(), v.get_string().size());
        // An empty string reads as zero.
        if (s.empty())
            return uint256{};
        // An upper-case "0X" prefix is lowered before parseUint256, and an error message quotes
        // the string after that change.
        if (s.size() >= 2 && s[0] == '0' && s[1] == 'X')
            s[1] = 'x';
        auto r = parseUint256(s);
        if (!r)
            return fail(std::string(name) + ": invalid integer \"" + s + "\"");
        return *r;
    }
    return typeError(name, "an integer");
}

Result<std::uint64_t> toUint64(const bj::value& v, std::string_view name) {
    if (v.is_uint64())
        return v.get_uint64();
    if (v.is_int64()) {
        if (v.get_int64() < 0)
            return typeError(name, "a non-negative integer");
        return static_cast<std::uint64_t>(v.get_int64());
    }
    if (v.is_string()) {
        // Strings go through toUint256 and must then fit in 64 bits: "0x10000000000000000" fails
        // with "integer exceeds 64 bits".
        auto big = toUint256(v, name);
        if (!big)
            return fail(std::move(big.error()));
        if (!big->fitsUint64())
            return fail(std::string(name) + ": integer exceeds 64 bits");
        return big->low64();
    }
    return typeError(name, "an integer");
}

Result<bool> toBool(const bj::value& v, std::string_view name) {
    if (!v.is_bool())
        return typeError(name, "true or false");
    return v.get_bool();
}

Result<Bytes> toBytes(const bj::value& v, std::string_view name) {
    if (!v.is_string())
        return typeError(name, "a hex string");
    const auto& s = v.get_string();
    // The hex rules, including the prefix, are those of fromHex; its error message gets the field
    // name in front.
    auto b = fromHex(std::string_view(s.data(), s.size()));
    if (!b)
        return fail(std::string(name) + ": " + b.error().message);
    return std::move(*b);
}

namespace {
template <typename T>
Result<T> toFixed(const bj::value& v, std::string_view name) {
    auto b = toBytes(v, name);
    if (!b)
        return fail(std::move(b.error()));
    // The size is compared in bytes but reported in hex digits: a 19-byte address reports length
    // 38, want 40.
    if (b->size() != T::kSize)
        return fail(std::string(name) + ": hex string has length " + std::to_string(b->size() * 2) +
                    ", want " + std::to_string(T::kSize * 2));
    // The decoded size already equals kSize, so fromRight receives exactly the bytes it needs.
    return T::fromRight(*b);
}
}  // namespace

Result<Address> toAddress(const bj::value& v, std::string_view name) {
    return toFixed<Address>(v, name);
}

Result<Hash> toHash(const bj::value& v, std::string_view name) {
    return toFixed<Hash>(v, name);
}

// Absent or null gives an empty optional; a present value that fails to parse gives its error,
// named by the key.
Result<std::optional<uint256>> optUint256(const bj::object& o, std::string_view key) {
    const bj::value* v = find(o, key);
    if (v == nullptr)
        return std::optional<uint256>{};
    auto r = toUint256(*v, key);
    if (!r)
        return fail(std::move(r.error()));
    return std::optional<uint256>{*r};
}

Result<std::optional<std::uint64_t>> optUint64(const bj::object& o, std::string_view key) {
    const bj::value* v = find(o, key);
    if (v == nullptr)
        return std::optional<std::uint64_t>{};
    auto r = toUint64(*v, key);
    if (!r)
        return fail(std::move(r.error()));
    return std::optional<std::uint64_t>{*r};
}

}  // namespace orvex::core::json
