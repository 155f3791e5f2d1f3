/*
 * Tests Transaction encoding and decoding for each TxType, the exact error texts decode returns,
 * the 16-item layout of type 74 (0x4a) built by hand, the fee, chain-id, intrinsic-gas and
 * validation helpers, and reuse of one object through decodeInto. Fixtures (addr, stableGasData,
 * everyType) give TxData values; stableGasItems, typedEnvelope and withExtraItem build raw RLP so
 * the tests can compare the encoder's bytes against hand-made ones and feed in malformed variants.
 * Decoded transactions are checked by comparing inner(), hash(), size() and encode() with the
 * input or a fresh decode.
 */
#include "orvex/core/transaction.hpp"

#include <gtest/gtest.h>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::core {
namespace {

// Fills all address bytes with one value, so addr(0x11), addr(0x22) and so on are distinct and
// easy to spot in failure output.
Address addr(std::uint8_t fill) {
    Address a;
    a.bytes.fill(fill);
    return a;
}

// Every StableGas field is set, with tip 2 below fee cap 100, so the fee and validation tests can
// work their expected numbers from it; chainId 7 and v 1 are the typed-transaction form.
TxData stableGasData() {
    TxData d;
    d.type = TxType::StableGas;
    d.chainId = 7;
    d.nonce = 3;
    d.gasTipCap = 2;
    d.gasFeeCap = 100;
    d.gas = 50000;
    d.to = addr(0x11);
    d.value = 5;
    d.data = {0xde, 0xad};
    d.accessList = {AccessTuple{addr(0x22), {Hash{}, Hash::fromRight(Bytes{1})}}};
    d.token = addr(0x33);
    d.maxTokenAmt = 999;
    d.permit = {1, 2, 3};
    d.gasUnitsMax = 40000;
    d.v = 1;
    d.r = 0x1234;
    d.s = 0x5678;
    return d;
}

/// The RLP items of a type-74 payload, each already encoded.
std::vector<Bytes> stableGasItems(const TxData& d) {
    // Item order, which the index edits in StableGasShape depend on: 0 chainId, 1 nonce, 2 tip
    // cap, 3 fee cap, 4 gas, 5 to, 6 value, 7 data, 8 access list, 9 token, 10 maxTokenAmt, 11
    // permit, 12 gasUnitsMax, 13 v, 14 r, 15 s.
    std::vector<Bytes> items;
    // Each field is encoded into its own buffer, so a test can replace, drop or add exactly one
    // item by index.
    auto one = [&](auto fn) {
        Bytes b;
        fn(b);
        items.push_back(std::move(b));
    };
    one([&](Bytes& b) { rlp::appendUint256(b, d.chainId); });
    one([&](Bytes& b) { rlp::appendUint(b, d.nonce); });
    one([&](Bytes& b) { rlp::appendUint256(b, d.gasTipCap); });
    one([&](Bytes& b) { rlp::appendUint256(b, d.gasFeeCap); });
    one([&](Bytes& b) { rlp::appendUint(b, d.gas); });
    // A missing recipient is written as the empty string, which decodes back to contract creation.
    one([&](Bytes& b) { rlp::appendBytes(b, d.to ? d.to->view() : BytesView{}); });
    one([&](Bytes& b) { rlp::appendUint256(b, d.value); });
    one([&](Bytes& b) { rlp::appendBytes(b, d.data); });
    // The access list is always written empty whatever d.accessList holds, so these items match
    // the encoder only when the caller has cleared the list first.
    one([&](Bytes& b) { rlp::appendListHeader(b, 0); });
    one([&](Bytes& b) { rlp::appendBytes(b, d.token.view()); });
    one([&](Bytes& b) { rlp::appendUint256(b, d.maxTokenAmt); });
    one([&](Bytes& b) { rlp::appendBytes(b, d.permit); });
    one([&](Bytes& b) { rlp::appendUint(b, d.gasUnitsMax); });
    one([&](Bytes& b) { rlp::appendUint256(b, d.v); });
    one([&](Bytes& b) { rlp::appendUint256(b, d.r); });
    one([&](Bytes& b) { rlp::appendUint256(b, d.s); });
    return items;
}

// No checks on the items: the list header just covers their summed length, so it can wrap a wrong
// number of items or malformed ones.
Bytes typedEnvelope(std::uint8_t type, const std::vector<Bytes>& items) {
    Bytes payload;
    for (const auto& i : items)
        payload.insert(payload.end(), i.begin(), i.end());
    Bytes out{type};
    rlp::appendListHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

/// One transaction of every type; together they set every field.
std::vector<TxData> everyType() {
    // Each later fixture copies the one before and changes a few fields, so legacy values such as
    // nonce 9 and gas 21000 carry through to every type.
    TxData legacy;
    legacy.nonce = 9;
    legacy.gasTipCap = legacy.gasFeeCap = 20000000000ULL;
    legacy.gas = 21000;
    legacy.to = addr(0x35);
    legacy.value = 1000000000000000000ULL;
    legacy.v = 37;
    legacy.r = 1;
    legacy.s = 2;

    TxData accessList = legacy;
    accessList.type = TxType::AccessList;
    accessList.chainId = 1;
    accessList.v = 0;
    // One tuple with no storage keys and one with a single zero key, so both the empty and the
    // non-empty key list are round-tripped.
    accessList.accessList = {AccessTuple{addr(1), {}}, AccessTuple{addr(2), {Hash{}}}};

    TxData dynamic = accessList;
    dynamic.type = TxType::DynamicFee;
    dynamic.gasTipCap = 1;
    // The 300-byte data is over 55 bytes, so it gets RLP's long-string header.
    dynamic.to.reset();  // creation
    dynamic.data = Bytes(300, 0x60);

    TxData blob = dynamic;
    blob.type = TxType::Blob;
    // Blob copies the creation fixture, so it sets a recipient again.
    blob.to = addr(9);
    blob.maxFeePerBlobGas = 77;
    blob.blobHashes = {Hash::fromRight(Bytes{1}), Hash::fromRight(Bytes{2})};

    return {legacy, accessList, dynamic, blob, stableGasData()};
}

TEST(Transaction, RoundTripsEveryType) {
    for (const TxData& d : everyType()) {
        SCOPED_TRACE(static_cast<int>(d.type));
        const Transaction tx(d);
        const Bytes enc = tx.encode();
        // size() and hash() must both agree with the very bytes encode() returns.
        EXPECT_EQ(tx.size(), enc.size());
        EXPECT_EQ(tx.hash(), crypto::keccak256(enc));
        // A legacy encoding has no type prefix; its first byte is the RLP list header.
        if (d.type != TxType::Legacy) {
            EXPECT_EQ(enc[0], static_cast<std::uint8_t>(d.type));
        }
        auto back = Transaction::decode(enc);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(back->inner(), d);
        EXPECT_EQ(back->hash(), tx.hash());
        EXPECT_EQ(back->size(), enc.size());
        EXPECT_EQ(back->encode(), enc);
    }
}

TEST(Transaction, EnvelopeErrors) {
    const Bytes valid = Transaction(stableGasData()).encode();
    Bytes trailing = valid;
    trailing.push_back(0x80);
    // A default TxData encodes as legacy, so this case tests trailing bytes on the untyped path.
    Bytes legacyTrailing = Transaction(TxData{}).encode();
    legacyTrailing.push_back(0x00);
    // Type 2 followed by a 3-byte RLP string where a list is required.
    Bytes stringPayload = {0x02, 0x83, 1, 2, 3};
    const struct {
        const char* name;
        Bytes input;
        std::string error;
    } cases[] = {
        {"empty", {}, "typed transaction too short"},
        {"type byte only", {0x02}, "typed transaction too short"},
        {"unknown type", {0x05, 0xc0}, "transaction type not supported"},
        {"type 0", {0x00, 0xc0}, "transaction type not supported"},
        {"type 0x7f", {0x7f, 0xc0}, "transaction type not supported"},
        {"empty list", {0x02, 0xc0}, "rlp: too few elements for types.DynamicFeeTx"},
        {"legacy empty list", {0xc0}, "rlp: too few elements for types.LegacyTx"},
    };
    // Messages are compared exactly, including the case that empty input is reported as a
    // too-short typed transaction and that type bytes 0 and 0x7f are rejected even though they lie
    // in the typed range.
    for (const auto& c : cases) {
        auto r = Transaction::decode(c.input);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    // Errors that the RLP layer names: only check they are rejected with an "rlp:" text.
    for (const Bytes& bad : {trailing, legacyTrailing, stringPayload, Bytes{0x81, 0x00}}) {
        auto r = Transaction::decode(bad);
        ASSERT_FALSE(r.has_value()) << toHex(bad);
        // rfind with position 0 checks only that the message starts with "rlp:".
        EXPECT_EQ(r.error().message.rfind("rlp:", 0), 0u) << r.error().message;
    }
}

TEST(Transaction, StableGasShape) {
    TxData d = stableGasData();
    // Cleared so the empty access-list item written by stableGasItems matches what the encoder
    // writes.
    d.accessList.clear();
    const auto items = stableGasItems(d);
    ASSERT_EQ(items.size(), 16u);
    // The hand-built envelope is the encoder's.
    EXPECT_EQ(typedEnvelope(0x4a, items), Transaction(d).encode());

    // Drops s, the last item, so decoding runs out of elements.
    auto fifteen = items;
    fifteen.pop_back();
    auto r15 = Transaction::decode(typedEnvelope(0x4a, fifteen));
    ASSERT_FALSE(r15.has_value());
    EXPECT_EQ(r15.error().message, "rlp: too few elements for types.StableGasTx");

    auto seventeen = items;
    seventeen.push_back(rlp::encodeUint(1));
    auto r17 = Transaction::decode(typedEnvelope(0x4a, seventeen));
    ASSERT_FALSE(r17.has_value());
    EXPECT_EQ(r17.error().message, "rlp: input list has too many elements for types.StableGasTx");

    auto shortToken = items;
    // Index 9 is token; 19 bytes is one short of an address.
    shortToken[9] = rlp::encodeBytes(Bytes(19, 0x33));
    auto rTok = Transaction::decode(typedEnvelope(0x4a, shortToken));
    ASSERT_FALSE(rTok.has_value());
    EXPECT_EQ(rTok.error().message, "rlp: input string too short for common.Address");

    auto emptyToken = items;
    // An empty token fails, unlike the empty to at index 5 below, which decodes as creation.
    emptyToken[9] = rlp::encodeBytes(BytesView{});
    EXPECT_FALSE(Transaction::decode(typedEnvelope(0x4a, emptyToken)).has_value());

    auto creation = items;
    creation[5] = rlp::encodeBytes(BytesView{});
    auto rc = Transaction::decode(typedEnvelope(0x4a, creation));
    ASSERT_TRUE(rc.has_value()) << rc.error().message;
    EXPECT_FALSE(rc->to().has_value());

    // Non-canonical integers inside the list.
    auto leadingZero = items;
    // Index 10 is maxTokenAmt; a leading zero byte makes the integer non-canonical.
    leadingZero[10] = rlp::encodeBytes(Bytes{0x00, 0x01});
    EXPECT_FALSE(Transaction::decode(typedEnvelope(0x4a, leadingZero)).has_value());

    // An empty MaxTokenAmt is zero.
    auto zeroAmt = items;
    // An empty string decodes as integer zero, and the optional is still set rather than left
    // empty.
    zeroAmt[10] = rlp::encodeBytes(BytesView{});
    auto rz = Transaction::decode(typedEnvelope(0x4a, zeroAmt));
    ASSERT_TRUE(rz.has_value());
    EXPECT_TRUE(rz->StableGasFields().maxTokenAmt.has_value());
    EXPECT_TRUE(rz->StableGasFields().maxTokenAmt->isZero());
}

// Checks that gasPrice() answers the fee cap 100, that typeByte() 74 matches the 0x4a used above,
// and that StableGas counts as dynamic-fee.
TEST(Transaction, StableGasFieldsAndAccessors) {
    const Transaction tx(stableGasData());
    auto f = tx.StableGasFields();
    EXPECT_TRUE(f.isStableGas);
    EXPECT_EQ(f.token, addr(0x33));
    EXPECT_EQ(f.maxTokenAmt, uint256{999});
    EXPECT_EQ(f.permit, (Bytes{1, 2, 3}));
    EXPECT_EQ(f.gasUnitsMax, 40000u);
    EXPECT_EQ(tx.type(), TxType::StableGas);
    EXPECT_EQ(tx.typeByte(), 74);
    EXPECT_EQ(tx.gasPrice(), uint256{100});
    EXPECT_EQ(tx.chainId(), uint256{7});
    EXPECT_TRUE(tx.isDynamicFee());

    // The same data labelled DynamicFee still holds token, amount and permit in TxData, yet
    // StableGasFields answers defaults for all of them.
    TxData dyn = stableGasData();
    dyn.type = TxType::DynamicFee;
    auto g = Transaction(dyn).StableGasFields();
    EXPECT_FALSE(g.isStableGas);
    EXPECT_TRUE(g.token.isZero());
    EXPECT_FALSE(g.maxTokenAmt.has_value());
    EXPECT_FALSE(g.permit.has_value());
    EXPECT_EQ(g.gasUnitsMax, 0u);
}

// The cases follow min(tip + baseFee, feeCap) with tip 2 and cap 100: base 0 gives 2, base 50
// gives 52, base 98 reaches 100 exactly, base 99 would give 101 and is capped at 100, and a null
// base fee gives the cap.
TEST(Transaction, EffectiveGasPrice) {
    TxData d = stableGasData();  // tip 2, fee cap 100
    const Transaction tx(d);
    const struct {
        std::optional<std::uint64_t> baseFee;
        std::uint64_t want;
    } cases[] = {{std::nullopt, 100}, {0, 2}, {50, 52}, {98, 100}, {99, 100}, {100, 100}};
    for (const auto& c : cases) {
        const uint256 b = c.baseFee.value_or(0);
        EXPECT_EQ(tx.effectiveGasPrice(c.baseFee ? &b : nullptr), uint256{c.want});
    }
    // Tip at base 99 is min(2, 100 - 99) = 1; at base 101 the cap is below the base fee and no tip
    // exists.
    EXPECT_EQ(*tx.effectiveGasTip(uint256{99}), uint256{1});
    EXPECT_FALSE(tx.effectiveGasTip(uint256{101}).has_value());

    TxData legacy;
    legacy.gasTipCap = legacy.gasFeeCap = 30;
    const uint256 b = 10;
    // With tip and cap both 30, min(30 + 10, 30) gives 30 whatever the base fee.
    EXPECT_EQ(Transaction(legacy).effectiveGasPrice(&b), uint256{30});
}

// v 27, 28, 0 and 1 are unprotected with chain id 0; from 35 upward the chain id is (v - 35) / 2
// rounded down, so 37 and 38 give 1, 35 gives 0 and 2710 gives 1337.
TEST(Transaction, LegacyChainIdAndProtection) {
    const struct {
        std::uint64_t v;
        bool isProtected;
        std::uint64_t chainId;
    } cases[] = {
        {27, false, 0}, {28, false, 0}, {0, false, 0}, {1, false, 0},
        {37, true, 1},  {38, true, 1},  {35, true, 0}, {2 * 1337 + 36, true, 1337},
    };
    for (const auto& c : cases) {
        TxData d;
        d.v = c.v;
        const Transaction tx(d);
        EXPECT_EQ(tx.isProtected(), c.isProtected) << c.v;
        EXPECT_EQ(tx.chainId(), uint256{c.chainId}) << c.v;
    }
}

// Base 21000; default rules add 32000 for creation and charge 4 per zero and 16 per nonzero data
// byte; all-false rules drop the creation charge, {true, false, false} charges 68 per nonzero
// byte; an access list costs 2400 per address and 1900 per key, here two of each.
TEST(Transaction, IntrinsicGas) {
    const AccessList al = {AccessTuple{addr(1), {Hash{}, Hash{}}}, AccessTuple{addr(2), {}}};
    const Bytes data = {0, 1, 0, 2};
    const struct {
        const char* name;
        Bytes data;
        AccessList al;
        bool create;
        IntrinsicGasRules rules;
        std::uint64_t want;
    } cases[] = {
        {"transfer", {}, {}, false, {}, 21000},
        {"create", {}, {}, true, {}, 53000},
        {"frontier create", {}, {}, true, {false, false, false}, 21000},
        {"data istanbul", data, {}, false, {}, 21000 + 2 * 16 + 2 * 4},
        {"data frontier", data, {}, false, {true, false, false}, 21000 + 2 * 68 + 2 * 4},
        {"access list", {}, al, false, {}, 21000 + 2 * 2400 + 2 * 1900},
    };
    for (const auto& c : cases)
        EXPECT_EQ(*intrinsicGas(c.data, c.al, c.create, c.rules), c.want) << c.name;
}

// With data and access list cleared and a recipient set, intrinsic gas is 21000, so 20999 is one
// below; the check is on the message prefix only.
TEST(Transaction, ValidateTransaction) {
    TxData base = stableGasData();
    base.accessList.clear();
    base.data.clear();
    const struct {
        const char* name;
        void (*edit)(TxData&);
        const char* error;  // null = valid
    } cases[] = {
        {"valid", [](TxData&) {}, nullptr},
        {"gas below intrinsic", [](TxData& d) { d.gas = 20999; }, "intrinsic gas too low"},
        {"nonce max", [](TxData& d) { d.nonce = ~std::uint64_t{0}; }, "nonce has max value"},
        {"tip above cap", [](TxData& d) { d.gasTipCap = 101; },
         "max priority fee per gas higher than max fee per gas"},
        {"gas times price overflow", [](TxData& d) { d.gasFeeCap = d.gasTipCap = ~uint256{}; },
         "gas uint64 overflow"},
    };
    for (const auto& c : cases) {
        TxData d = base;
        c.edit(d);
        auto st = validateTransaction(Transaction(d));
        if (c.error == nullptr) {
            EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st.has_value()) << c.name;
            EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << st.error().message;
        }
    }
}

TEST(Transaction, CopyKeepsFieldsAndCache) {
    const Transaction a(stableGasData());
    // The cache is keyed on both of the first two arguments: the copy finds it with (5, 7) and
    // misses with (5, 8).
    a.cacheSender(5, uint256{7}, addr(0x44));
    const Transaction b = a;  // NOLINT(performance-unnecessary-copy-initialization)
    Address got;
    EXPECT_TRUE(b.cachedSender(5, uint256{7}, got));
    EXPECT_EQ(got, addr(0x44));
    EXPECT_FALSE(b.cachedSender(5, uint256{8}, got));
    EXPECT_EQ(b.inner(), a.inner());
    EXPECT_EQ(b.hash(), a.hash());
}

/// The same list with one extra item: it fails only after every field has been read.
Bytes withExtraItem(const Bytes& enc) {
    // RLP list headers start at 0xc0 or above, so a first byte up to 0x7f marks a typed envelope.
    const bool typed = enc[0] <= 0x7f;
    BytesView in = BytesView(enc).subspan(typed ? 1 : 0);
    auto payload = rlp::readList(in);
    EXPECT_TRUE(payload.has_value());
    Bytes items(payload->begin(), payload->end());
    // 0x80 is the empty string; the header is rebuilt because the payload grew by one byte.
    items.push_back(0x80);
    Bytes out;
    if (typed)
        out.push_back(enc[0]);
    rlp::appendListHeader(out, items.size());
    out.insert(out.end(), items.begin(), items.end());
    return out;
}

// The state a default-constructed Transaction has: empty fields, zero hash, size 0 and no cached
// sender.
void expectEmpty(const Transaction& t) {
    Address got;
    EXPECT_EQ(t.inner(), TxData{});
    EXPECT_EQ(t.hash(), Hash{});
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(t.cachedSender(1, uint256{7}, got));
}

// 25 ordered pairs over the five fixtures; a late failure must leave the object empty and give the
// same message as the static decode, and a later success must match a fresh decode.
TEST(Transaction, DecodeIntoReusedObjectEqualsFreshDecode) {
    std::vector<Bytes> encoded;
    for (const TxData& d : everyType())
        encoded.push_back(Transaction(d).encode());
    // Every ordered pair: the object held A (with a cached sender), then a decode that fails
    // late, then B.
    for (const Bytes& a : encoded) {
        for (const Bytes& b : encoded) {
            SCOPED_TRACE(toHex(a) + " then " + toHex(b));
            Transaction t;
            ASSERT_TRUE(t.decodeInto(a).has_value());
            t.cacheSender(1, uint256{7}, addr(0x44));

            const Bytes bad = withExtraItem(b);
            auto st = t.decodeInto(bad);
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message, Transaction::decode(bad).error().message);
            expectEmpty(t);

            // Cached again before the two successful decodes, so the miss below shows that a
            // successful decodeInto also drops the cached sender.
            t.cacheSender(1, uint256{7}, addr(0x44));
            ASSERT_TRUE(t.decodeInto(a).has_value());
            ASSERT_TRUE(t.decodeInto(b).has_value());
            const Transaction fresh = *Transaction::decode(b);
            EXPECT_EQ(t.inner(), fresh.inner());
            EXPECT_EQ(t.hash(), fresh.hash());
            EXPECT_EQ(t.size(), fresh.size());
            EXPECT_EQ(t.encode(), b);
            Address got;
            EXPECT_FALSE(t.cachedSender(1, uint256{7}, got));
            t.cacheSender(2, uint256{9}, addr(0x55));
            EXPECT_TRUE(t.cachedSender(2, uint256{9}, got));
            EXPECT_EQ(got, addr(0x55));

            // reset() must give the same empty state as a failed decode.
            t.reset();
            expectEmpty(t);
        }
    }
}

}  // namespace
}  // namespace orvex::core
