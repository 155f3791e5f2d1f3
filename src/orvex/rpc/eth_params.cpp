/*
 * Turns JSON-RPC parameter text into typed values or a refusal reason, in two layers. Text
 * decoders take a string and return Decoded with an error message. Parameter readers pick position
 * i out of RpcParams, check its JSON type and wrap any failure as a -32602 invalidArgument
 * outcome. readText joins the two layers for the string-typed kinds. Block selectors take two
 * routes: blockNumberParam accepts only a string, while blockParam parses raw JSON through
 * decodeBlockSelectorJson, which also takes EIP-1898 objects via blockHashObject.
 */
#include "orvex/rpc/eth_params.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/common/ascii.hpp"
#include "orvex/common/hex.hpp"

namespace orvex::rpc {

namespace {

/// Error texts quote at most this much of the offending input: an answer stays small whatever
/// the request held.
constexpr std::size_t kQuoteMax = 80;

// Cuts the text to kQuoteMax characters plus an ellipsis: an 81-character input comes back as its
// first 80 characters followed by three dots.
std::string quoted(std::string_view text) {
    if (text.size() <= kQuoteMax)
        return std::string(text);
    return std::string(text.substr(0, kQuoteMax)) + "...";
}

// The byte-string prefix check accepts 0x or 0X, unlike quantityDigits, which takes only a
// lower-case 0x.
bool hasPrefix(std::string_view s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// Returns true for an empty view, so callers that need digits check for emptiness first.
bool allHex(std::string_view digits) {
    for (const char c : digits)
        if (hexDigitValue(c) < 0)
            return false;
    return true;
}

/// The digits of a quantity after checking the prefix (lower-case x, as the quantity form
/// is written), the digits and leading zeros.
Decoded<std::string_view> quantityDigits(std::string_view text) {
    // Checks run in the order prefix, empty, characters, leading zero. So 0x reports no digits,
    // 0x0 passes as the single zero, and 0x01 fails on its leading zero.
    if (!text.starts_with("0x"))
        return std::unexpected("hex string without 0x prefix");
    const std::string_view digits = text.substr(2);
    if (digits.empty())
        return std::unexpected("hex string \"0x\" has no digits");
    if (!allHex(digits))
        return std::unexpected("invalid hex string");
    if (digits.size() > 1 && digits[0] == '0')
        return std::unexpected("hex number with leading zero digits");
    return digits;
}

/// "0x" and exactly `n` hex digits.
Decoded<Bytes> fixedHex(std::string_view text, std::size_t n, std::string_view kind) {
    // The length is checked before fromHex, so a wrong length gets its own message. For example,
    // 62 digits for a hash gives "hex string has length 62, want 64 for hash".
    if (!hasPrefix(text))
        return std::unexpected("hex string without 0x prefix");
    const std::string_view digits = text.substr(2);
    if (digits.size() != n)
        return std::unexpected("hex string has length " + std::to_string(digits.size()) +
                               ", want " + std::to_string(n) + " for " + std::string(kind));
    auto b = fromHex(digits);
    if (!b)
        return std::unexpected("invalid hex string");
    return std::move(*b);
}

// Returns a view into the value's own string storage. It stays valid only while v lives, and v
// must already be known to be a string.
std::string_view stringOf(const boost::json::value& v) {
    return std::string_view(v.get_string().data(), v.get_string().size());
}

// The equality test refuses both none and both of blockNumber and blockHash. requireCanonical is
// accepted only alongside blockHash and only as a JSON boolean; absent counts as false.
Decoded<app::BlockRef> blockHashObject(const boost::json::object& o) {
    const auto* number = o.if_contains("blockNumber");
    const auto* hash = o.if_contains("blockHash");
    const auto* canonical = o.if_contains("requireCanonical");
    if ((number != nullptr) == (hash != nullptr))
        return std::unexpected(
            "block selector object needs exactly one of blockNumber and blockHash");
    if (number != nullptr) {
        if (!number->is_string() || canonical != nullptr)
            return std::unexpected("invalid blockNumber");
        // The blockNumber member takes the same tags and quantities as a bare string selector, and
        // its reason gets a blockNumber prefix.
        auto ref = decodeBlockNumberOrTag(stringOf(*number));
        if (!ref)
            return std::unexpected("blockNumber: " + ref.error());
        return ref;
    }
    if (!hash->is_string())
        return std::unexpected("invalid blockHash");
    auto h = decodeHash(stringOf(*hash));
    if (!h)
        return std::unexpected("blockHash: " + h.error());
    if (canonical != nullptr && !canonical->is_bool())
        return std::unexpected("invalid requireCanonical");
    app::BlockRef ref;
    ref.kind = app::BlockRef::Kind::Hash;
    ref.hash = *h;
    ref.requireCanonical = canonical != nullptr && canonical->get_bool();
    return ref;
}

}  // namespace

// The digit count is capped at 16 before the loop, so the shifts lose no bits. For 0x1f the loop
// gives 1, then 1<<4|15 = 31.
Decoded<std::uint64_t> decodeQuantity(std::string_view text) {
    const auto digits = quantityDigits(text);
    if (!digits)
        return std::unexpected(digits.error());
    if (digits->size() > 16)
        return std::unexpected("hex number larger than 64 bits");
    std::uint64_t v = 0;
    for (const char c : *digits)
        v = (v << 4) | static_cast<std::uint64_t>(hexDigitValue(c));
    return v;
}

Decoded<BigInt> decodeBigQuantity(std::string_view text) {
    const auto digits = quantityDigits(text);
    if (!digits)
        return std::unexpected(digits.error());
    // Same prefix and leading-zero rules as decodeQuantity, with a cap of 64 digits (256 bits)
    // applied before accumulating.
    if (digits->size() > 64)
        return std::unexpected("hex number larger than 256 bits");
    BigInt v = 0;
    for (const char c : *digits)
        v = (v << 4) | hexDigitValue(c);
    return v;
}

Decoded<Address> decodeAddress(std::string_view text) {
    auto b = fixedHex(text, 40, "address");
    if (!b)
        return std::unexpected(b.error());
    return Address::fromRight(*b);
}

Decoded<Hash> decodeHash(std::string_view text) {
    auto b = fixedHex(text, 64, "hash");
    if (!b)
        return std::unexpected(b.error());
    return Hash::fromRight(*b);
}

// Unlike quantities, leading zero digits are kept as bytes here. The odd-length check comes before
// fromHex so that it gets its own reason.
Decoded<Bytes> decodeData(std::string_view text) {
    if (!hasPrefix(text))
        return std::unexpected("hex string without 0x prefix");
    const std::string_view digits = text.substr(2);
    if (digits.size() % 2 != 0)
        return std::unexpected("hex string of odd length");
    auto b = fromHex(digits);
    if (!b)
        return std::unexpected("invalid hex string");
    return std::move(*b);
}

// Accepts quantity-style slot numbers: there is no leading-zero rule and odd digit counts pass, so
// 0x0 and 0x1 are valid. hexToHash receives the bare digits after the length and character checks.
Decoded<Hash> decodeStorageKey(std::string_view text) {
    if (!hasPrefix(text))
        return std::unexpected("hex string without 0x prefix");
    const std::string_view digits = text.substr(2);
    if (digits.empty())
        return std::unexpected("hex string \"0x\" has no digits");
    if (digits.size() > 64)
        return std::unexpected("hex string too long, want at most 32 bytes");
    if (!allHex(digits))
        return std::unexpected("invalid hex string");
    return hexToHash(digits);
}

Decoded<app::BlockRef> decodeBlockNumberOrTag(std::string_view text) {
    using Kind = app::BlockRef::Kind;
    app::BlockRef ref;
    // Only the first 16 characters are lowered. Every tag is shorter than that, so a longer text
    // can never match a tag and falls through to decodeQuantity, which reads the original text. No
    // tag begins with 0x, so trying tags first cannot shadow a number.
    const std::string tag = asciiLower(text.substr(0, 16));
    if (tag == "latest" || tag == "pending") {
        ref.kind = Kind::Latest;
    } else if (tag == "earliest") {
        ref.kind = Kind::Earliest;
    } else if (tag == "safe") {
        ref.kind = Kind::Safe;
    } else if (tag == "finalized") {
        ref.kind = Kind::Finalized;
    } else if (const auto n = decodeQuantity(text)) {
        ref.kind = Kind::Number;
        ref.number = *n;
    } else {
        // The offending text goes through quoted, so a huge parameter does not swell the error.
        return std::unexpected("invalid block number or tag: " + quoted(text));
    }
    return ref;
}

// Judges by the first character only. Digits and a minus sign fall to number, and empty stands for
// an absent parameter.
std::string_view jsonTypeName(std::string_view raw) {
    if (raw.empty())
        return "nothing";
    switch (raw.front()) {
        case '"':
            return "string";
        case '{':
            return "object";
        case '[':
            return "array";
        case 't':
        case 'f':
            return "boolean";
        case 'n':
            return "null";
        default:
            return "number";
    }
}

RpcOutcome invalidArgument(std::size_t i, std::string_view reason) {
    return RpcOutcome::answer(RpcError{
        kRpcInvalidParams, "invalid argument " + std::to_string(i) + ": " + std::string(reason),
        {}});
}

// Absence (i past the end) and a wrong JSON type get different messages; both are -32602.
ParamResult<std::string> stringParam(const RpcParams& p, std::size_t i, std::string_view kind) {
    if (auto s = p.string(i))
        return std::move(*s);
    if (i >= p.size())
        return std::unexpected(RpcOutcome::answer(RpcError{
            kRpcInvalidParams, "missing value for required argument " + std::to_string(i), {}}));
    return std::unexpected(invalidArgument(
        i, "cannot read a " + std::string(jsonTypeName(p.raw(i))) + " as " + std::string(kind)));
}

namespace {

// There are two failure layers: stringParam's outcome is passed through unchanged, while a decode
// reason is wrapped as invalid argument i.
template <class T, class F>
ParamResult<T> readText(const RpcParams& p, std::size_t i, std::string_view kind, F decode) {
    auto s = stringParam(p, i, kind);
    if (!s)
        return std::unexpected(std::move(s.error()));
    auto v = decode(*s);
    if (!v)
        return std::unexpected(invalidArgument(i, v.error()));
    return std::move(*v);
}

}  // namespace

ParamResult<std::uint64_t> quantityParam(const RpcParams& p, std::size_t i) {
    return readText<std::uint64_t>(p, i, "quantity", decodeQuantity);
}

ParamResult<Address> addressParam(const RpcParams& p, std::size_t i) {
    return readText<Address>(p, i, "address", decodeAddress);
}

ParamResult<Hash> hashParam(const RpcParams& p, std::size_t i) {
    return readText<Hash>(p, i, "hash", decodeHash);
}

ParamResult<Bytes> dataParam(const RpcParams& p, std::size_t i) {
    return readText<Bytes>(p, i, "hex data", decodeData);
}

ParamResult<Hash> storageKeyParam(const RpcParams& p, std::size_t i) {
    return readText<Hash>(p, i, "storage key", decodeStorageKey);
}

// Compares the raw JSON text, so only the exact literals count; a string "true" or a number is
// refused with its type named.
ParamResult<bool> boolParam(const RpcParams& p, std::size_t i) {
    const std::string_view raw = p.raw(i);
    if (raw.empty() || raw == "null" || raw == "false")
        return false;
    if (raw == "true")
        return true;
    return std::unexpected(
        invalidArgument(i, "cannot read a " + std::string(jsonTypeName(raw)) + " as boolean"));
}

// Only a JSON string is decoded; any other type, objects included, is refused and its raw text is
// quoted.
ParamResult<app::BlockRef> blockNumberParam(const RpcParams& p, std::size_t i) {
    const std::string_view raw = p.raw(i);
    if (raw.empty() || raw == "null")
        return app::BlockRef{};
    if (!p.isString(i))
        return std::unexpected(invalidArgument(i, "invalid block number or tag: " + quoted(raw)));
    auto ref = decodeBlockNumberOrTag(*p.string(i));
    if (!ref)
        return std::unexpected(invalidArgument(i, ref.error()));
    return *ref;
}

// Empty and null are handled before parsing and give a default BlockRef, which the tests expect to
// be Latest. A parse error, including truncated text such as {, becomes one generic reason. Bare
// numbers, booleans and arrays get the type reason.
Decoded<app::BlockRef> decodeBlockSelectorJson(std::string_view raw) {
    if (raw.empty() || raw == "null")
        return app::BlockRef{};
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(raw, ec);
    if (ec)
        return std::unexpected("invalid block selector");
    if (v.is_string())
        return decodeBlockNumberOrTag(stringOf(v));
    if (!v.is_object())
        return std::unexpected("block selector must be a number, a tag or an object");
    return blockHashObject(v.get_object());
}

// Unlike blockNumberParam, this hands the raw text to decodeBlockSelectorJson, so objects are
// allowed.
ParamResult<app::BlockRef> blockParam(const RpcParams& p, std::size_t i) {
    auto ref = decodeBlockSelectorJson(p.raw(i));
    if (!ref)
        return std::unexpected(invalidArgument(i, ref.error()));
    return *ref;
}

}  // namespace orvex::rpc
