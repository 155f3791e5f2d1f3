/*
 * Reads a genesis JSON document into a Genesis value and turns it into the genesis block header.
 * parse walks the top-level object field by field and fails on the first bad or missing required
 * field: gasLimit, alloc, and each account's balance. It hands each alloc entry to parseAccount,
 * which runs storage keys and values through storageWord. toHeader is called separately and takes
 * the state root from outside. It fills in defaults for gas limit and difficulty, and adds the
 * London, Shanghai and Cancun fields only when the config turns them on.
 */
#include "orvex/core/genesis.hpp"

#include <string>
#include <utility>

#include "orvex/common/hex.hpp"
#include "orvex/core/json.hpp"

namespace orvex::core {

namespace bj = boost::json;

namespace {


/// Storage keys and values: up to 32 bytes of hex, "0x" optional, left-padded with zeros.
Result<Hash> storageWord(std::string_view text, std::string_view what) {
    // The prefix is stripped before the length check, so "0x" followed by 64 digits is still
    // accepted.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.size() > 64)
        return fail("too many hex characters in storage " + std::string(what) + " \"" +
                    std::string(text) + "\"");
    auto b = fromHex(text);
    if (!b)
        return fail("invalid storage " + std::string(what) + ": " + b.error().message);
    // fromRight left-pads short input: "0x01" becomes a word whose last byte is 1 and whose other
    // 31 bytes are zero.
    return Hash::fromRight(*b);
}

Result<GenesisAccount> parseAccount(const bj::value& v, const std::string& where) {
    if (!v.is_object())
        return fail(where + ": expected an object");
    const bj::object& o = v.get_object();
    GenesisAccount acct;
    const bj::value* bal = json::find(o, "balance");
    if (bal == nullptr)
        return fail("missing required field 'balance' for GenesisAccount");
    ORVEX_TRY(balance, json::toUint256(*bal, where + ".balance"));
    acct.balance = balance;
    ORVEX_TRY(nonce, json::optUint64(o, "nonce"));
    acct.nonce = nonce.value_or(0);
    if (const bj::value* c = json::find(o, "code")) {
        ORVEX_TRY(code, json::toBytes(*c, where + ".code"));
        acct.code = std::move(code);
    }
    if (const bj::value* s = json::find(o, "storage")) {
        if (!s->is_object())
            return fail(where + ".storage: expected an object");
        // Keys are padded to full words, so "0x01" and "0x0001" land on the same slot, and the one
        // later in the object overwrites the earlier one.
        for (const auto& kv : s->get_object()) {
            ORVEX_TRY(key, storageWord(std::string_view(kv.key().data(), kv.key().size()), "key"));
            // JSON object keys are always strings but values are not, so only the value needs this
            // check; a number such as 5 is refused.
            if (!kv.value().is_string())
                return fail(where + ".storage: expected a hex string value");
            const auto& sv = kv.value().get_string();
            ORVEX_TRY(val, storageWord(std::string_view(sv.data(), sv.size()), "value"));
            acct.storage[key] = val;
        }
    }
    return acct;
}

}  // namespace

Result<Genesis> Genesis::parse(std::string_view text) {
    ORVEX_TRY(obj, json::parseObject(text));
    Genesis g;
    if (const bj::value* c = json::find(obj, "config")) {
        if (!c->is_object())
            return fail("config: expected an object");
        ORVEX_TRY(cfg, ChainConfig::fromJson(c->get_object()));
        g.config = std::move(cfg);
    }
    // Absent numeric fields default to zero. Difficulty, base fee and the blob fields stay
    // optional so that toHeader can tell "unset" apart from an explicit 0.
    ORVEX_TRY(nonce, json::optUint64(obj, "nonce"));
    g.nonce = nonce.value_or(0);
    ORVEX_TRY(timestamp, json::optUint64(obj, "timestamp"));
    g.timestamp = timestamp.value_or(0);
    if (const bj::value* v = json::find(obj, "extraData")) {
        ORVEX_TRY(extra, json::toBytes(*v, "extraData"));
        g.extraData = std::move(extra);
    }
    const bj::value* gasLimit = json::find(obj, "gasLimit");
    if (gasLimit == nullptr)
        return fail("missing required field 'gasLimit' for Genesis");
    ORVEX_TRY(gl, json::toUint64(*gasLimit, "gasLimit"));
    g.gasLimit = gl;
    ORVEX_TRY(difficulty, json::optUint256(obj, "difficulty"));
    g.difficulty = difficulty;
    if (const bj::value* v = json::find(obj, "mixHash")) {
        ORVEX_TRY(mix, json::toHash(*v, "mixHash"));
        g.mixHash = mix;
    }
    if (const bj::value* v = json::find(obj, "coinbase")) {
        ORVEX_TRY(cb, json::toAddress(*v, "coinbase"));
        g.coinbase = cb;
    }
    ORVEX_TRY(number, json::optUint64(obj, "number"));
    g.number = number.value_or(0);
    ORVEX_TRY(gasUsed, json::optUint64(obj, "gasUsed"));
    g.gasUsed = gasUsed.value_or(0);
    if (const bj::value* v = json::find(obj, "parentHash")) {
        ORVEX_TRY(ph, json::toHash(*v, "parentHash"));
        g.parentHash = ph;
    }
    ORVEX_TRY(baseFee, json::optUint256(obj, "baseFeePerGas"));
    g.baseFee = baseFee;
    ORVEX_TRY(excessBlobGas, json::optUint64(obj, "excessBlobGas"));
    g.excessBlobGas = excessBlobGas;
    ORVEX_TRY(blobGasUsed, json::optUint64(obj, "blobGasUsed"));
    g.blobGasUsed = blobGasUsed;

    const bj::value* alloc = json::find(obj, "alloc");
    if (alloc == nullptr)
        return fail("missing required field 'alloc' for Genesis");
    if (!alloc->is_object())
        return fail("alloc: expected an object");
    for (const auto& kv : alloc->get_object()) {
        const std::string key(kv.key().data(), kv.key().size());
        // The key must decode to exactly 20 bytes, so a short key such as "0x12" is refused rather
        // than padded, unlike storage words.
        auto raw = fromHex(key);
        if (!raw || raw->size() != 20)
            return fail("alloc: invalid address \"" + key + "\"");
        ORVEX_TRY(acct, parseAccount(kv.value(), "alloc." + key));
        // A later key naming the same address replaces the earlier account.
        g.alloc[Address::fromRight(*raw)] = std::move(acct);
    }
    return g;
}

Header Genesis::toHeader(const Hash& stateRoot) const {
    Header h;
    h.number = number;
    // The 64-bit nonce is widened to a 32-byte big-endian word and its rightmost bytes are kept,
    // so nonce 0x42 ends up in the last nonce byte.
    h.nonce = BlockNonce::fromRight(uint256{nonce}.toBytes32());
    h.time = timestamp;
    h.parentHash = parentHash;
    h.extra = extraData;
    // A gas limit of 0 counts as unset and gets kGenesisGasLimit, 4712388.
    h.gasLimit = gasLimit != 0 ? gasLimit : kGenesisGasLimit;
    h.gasUsed = gasUsed;
    h.mixDigest = mixHash;
    h.coinbase = coinbase;
    h.stateRoot = stateRoot;
    h.uncleHash = kEmptyUncleHash;
    h.txRoot = kEmptyRootHash;
    h.receiptRoot = kEmptyRootHash;
    // An explicit difficulty is kept, even 0. Without one, a zero mixHash selects 131072, and a
    // non-zero mixHash leaves the Header's own default.
    if (difficulty)
        h.difficulty = *difficulty;
    else if (mixHash.isZero())
        h.difficulty = uint256{kGenesisDifficulty};
    if (config) {
        // London is checked at block 0; an explicit baseFeePerGas wins, otherwise kInitialBaseFee
        // is used.
        if (config->IsLondon(0))
            h.baseFee = baseFee.value_or(uint256{kInitialBaseFee});
        if (config->IsShanghai(number, timestamp))
            h.withdrawalsHash = kEmptyRootHash;
        // Setting parentBeaconRoot makes the encoded header carry all five optional fields, so the
        // blob fields are filled with zero when absent.
        if (config->IsCancun(number, timestamp)) {
            // A genesis has no parent beacon block: its root is the zero hash.
            h.parentBeaconRoot = Hash{};
            h.excessBlobGas = excessBlobGas.value_or(0);
            h.blobGasUsed = blobGasUsed.value_or(0);
        }
    }
    return h;
}

#undef ORVEX_TRY

}  // namespace orvex::core
