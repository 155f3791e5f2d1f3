/*
 * Decodes the JSON state-override parameter into `exec::StateOverrides`, one entry per account
 * address. `parseStateOverrides` checks each key as a 0x-prefixed address, then reads the optional
 * balance, nonce, code and one of state or stateDiff, using the helpers below to check each hex
 * shape. It stops at the first bad field and returns a message that names the account. A field
 * that is absent or JSON null leaves the matching member unset.
 */
#include "orvex/rpc/state_override.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/common/uint256.hpp"

namespace orvex::rpc {

namespace {

namespace json = boost::json;

bool hexPrefixed(std::string_view s) {
    // Only the prefix is checked, so "0x" alone passes here; the decoder that runs next decides
    // what the digits may be.
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

/// "0x" + at most 64 hex digits.
std::optional<uint256> quantity(const json::value& v) {
    // A JSON number such as 5 is rejected: quantities must be strings.
    if (!v.is_string())
        return std::nullopt;
    const std::string_view s = v.get_string();
    // parseUint256 also reads decimal, and hex with leading zeros past 64 digits.
    if (!hexPrefixed(s) || s.size() > 66)
        return std::nullopt;
    // 66 is the 2-character prefix plus 64 hex digits, so a 65-digit value (67 characters) is
    // refused before parsing.
    auto out = parseUint256(s);
    // The parser's failure reason is dropped; the caller writes its own message naming the
    // account.
    return out ? std::optional<uint256>(*out) : std::nullopt;
}

/// A storage key or value: "0x" + hex of at most 32 bytes, right-aligned.
std::optional<uint256> word(std::string_view s) {
    if (!hexPrefixed(s))
        return std::nullopt;
    auto b = fromHex(s);
    // At most 32 bytes, so more than 64 hex digits fails even when they are leading zeros. This is
    // stricter than `quantity`, which counts characters.
    if (!b || b->size() > 32)
        return std::nullopt;
    // Fewer bytes fill the low end of the word, so "0x01" becomes 1.
    return uint256::fromBigEndian(b->data(), b->size());
}

std::expected<std::map<uint256, uint256>, std::string> slots(const json::value& v,
                                                             std::string_view what) {
    if (!v.is_object())
        return std::unexpected(std::string(what) + " must be an object");
    std::map<uint256, uint256> out;
    for (const auto& [k, val] : v.get_object()) {
        const auto key = word(k);
        const auto value = val.is_string() ? word(val.get_string()) : std::nullopt;
        if (!key || !value)
            return std::unexpected("bad " + std::string(what) + " slot " + std::string(k));
        // "0x1" and "0x01" give the same key, so the later one in the object overwrites the
        // earlier.
        out[*key] = *value;
    }
    return out;
}

}  // namespace

std::expected<exec::StateOverrides, std::string> parseStateOverrides(std::string_view raw) {
    exec::StateOverrides out;
    // Only the exact text "null" counts as no override. " null" is parsed, and since its value is
    // not an object it is rejected below.
    if (raw.empty() || raw == "null")
        return out;
    boost::system::error_code ec;
    const json::value v = json::parse(raw, ec);
    // A parse error and a non-object value give the same message.
    if (ec || !v.is_object())
        return std::unexpected(std::string("state overrides must be an object"));
    for (const auto& [k, acct] : v.get_object()) {
        // An unprefixed key becomes a failed result, so it shares the length check below.
        const auto addrBytes = hexPrefixed(k) ? fromHex(k) : Result<Bytes>(fail("no prefix"));
        // The key must decode to exactly `Address::size()` bytes.
        if (!addrBytes || addrBytes->size() != Address::size())
            return std::unexpected("bad address " + std::string(k));
        if (!acct.is_object())
            return std::unexpected("override of " + std::string(k) + " must be an object");
        const auto& o = acct.get_object();
        exec::AccountOverride ov;
        if (const auto* m = o.if_contains("balance"); m != nullptr && !m->is_null()) {
            ov.balance = quantity(*m);
            if (!ov.balance)
                return std::unexpected("bad balance of " + std::string(k));
        }
        if (const auto* m = o.if_contains("nonce"); m != nullptr && !m->is_null()) {
            const auto n = quantity(*m);
            // The nonce must fit 64 bits: "0x10000000000000000" (2^64) is rejected.
            if (!n || !n->fitsUint64())
                return std::unexpected("bad nonce of " + std::string(k));
            ov.nonce = n->low64();
        }
        if (const auto* m = o.if_contains("code"); m != nullptr && !m->is_null()) {
            auto code = m->is_string() && hexPrefixed(m->get_string())
                            ? fromHex(m->get_string())
                            : Result<Bytes>(fail("not hex"));
            if (!code)
                return std::unexpected("bad code of " + std::string(k));
            ov.code = std::move(*code);
        }
        const auto* state = o.if_contains("state");
        const auto* diff = o.if_contains("stateDiff");
        // Both being present is an error only when both are non-null; a null one is ignored.
        if (state != nullptr && !state->is_null() && diff != nullptr && !diff->is_null())
            return std::unexpected("account " + std::string(k) +
                                   " has both 'state' and 'stateDiff'");
        if (state != nullptr && !state->is_null()) {
            auto s = slots(*state, "state");
            if (!s)
                return std::unexpected(s.error());
            ov.state = std::move(*s);
        }
        if (diff != nullptr && !diff->is_null()) {
            auto s = slots(*diff, "stateDiff");
            if (!s)
                return std::unexpected(s.error());
            ov.stateDiff = std::move(*s);
        }
        // Keys written in different letter case decode to the same address, so the later override
        // replaces the earlier.
        out[Address::fromRight(*addrBytes)] = std::move(ov);
    }
    return out;
}

}  // namespace orvex::rpc
