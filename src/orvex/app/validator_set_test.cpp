/*
 * Tests the validator-set code end to end. encodeViews writes the canonical ABI encoding, so a
 * decode can be checked against known input, and each malformed case damages one byte or the
 * length of a good encoding and expects the start of a specific error message. The remaining tests
 * build sets from views, check the diffs between sets, and check the CometBFT address derived from
 * a key.
 */
#include "orvex/app/validator_set.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/sha256.hpp"

namespace orvex::app {
namespace {

// Setting both the first and last byte makes a key that is misaligned or cut short compare
// unequal.
Hash key(std::uint8_t b) {
    Hash k;
    k[0] = b;
    k[31] = b;
    return k;
}

// Sets only the last byte, where fromRight places the low bytes of an address word.
Address op(std::uint8_t b) {
    Address a;
    a[19] = b;
    return a;
}

// Appends v as one 32-byte big-endian word.
void putWord(Bytes& out, const uint256& v) {
    const std::size_t at = out.size();
    out.resize(at + 32);
    v.toBigEndian(out.data() + at);
}

/// The canonical ABI encoding of a `ValidatorView[]` return value.
Bytes encodeViews(const std::vector<validatorRegistryView>& views) {
    Bytes out;
    putWord(out, uint256(32));
    putWord(out, uint256(views.size()));
    for (const auto& v : views) {
        // Twelve zero bytes pad the 20-byte operator to a full word, and the 32-byte consensus key
        // fills its own word unpadded.
        out.resize(out.size() + 12, 0);
        out.insert(out.end(), v.Operator.begin(), v.Operator.end());
        out.insert(out.end(), v.ConsensusKey.begin(), v.ConsensusKey.end());
        putWord(out, uint256(v.Power));
        putWord(out, toUint256(v.Stake));
        putWord(out, uint256(v.JoinedAt));
        putWord(out, uint256(v.JailUntil));
        putWord(out, uint256(v.Unbonding ? 1 : 0));
        putWord(out, uint256(v.UnbondingEndsAt));
    }
    return out;
}

// The operator defaults to the key byte unless `o` is given. Stake is 1000 × k, and odd keys are
// marked unbonding, so the two elements differ in every field.
validatorRegistryView view(std::uint8_t k, std::uint32_t power, std::uint8_t o = 0) {
    validatorRegistryView v;
    v.Operator = op(o == 0 ? k : o);
    v.ConsensusKey = key(k);
    v.Power = power;
    v.Stake = BigInt(1000) * k;
    v.JoinedAt = 7;
    v.JailUntil = 9;
    v.Unbonding = (k % 2) == 1;
    v.UnbondingEndsAt = 11;
    return v;
}

TEST(ValidatorViews, DecodeRoundTrip) {
    std::vector<validatorRegistryView> in = {view(1, 10), view(2, 0)};
    // Pushes stake, joinedAt and power to their largest values (2^256 − 1, 2^64 − 1 and 2^32 − 1)
    // to show that no bits are lost.
    in[1].Stake = (BigInt(1) << 256) - 1;
    in[1].JoinedAt = ~0ULL;
    in[1].Power = 0xffffffff;
    auto out = decodeValidatorViews(encodeViews(in));
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& a = (*out)[i];
        const auto& b = in[i];
        EXPECT_EQ(a.Operator, b.Operator);
        EXPECT_EQ(a.ConsensusKey, b.ConsensusKey);
        EXPECT_EQ(a.Power, b.Power);
        EXPECT_EQ(a.Stake, b.Stake);
        EXPECT_EQ(a.JoinedAt, b.JoinedAt);
        EXPECT_EQ(a.JailUntil, b.JailUntil);
        EXPECT_EQ(a.Unbonding, b.Unbonding);
        EXPECT_EQ(a.UnbondingEndsAt, b.UnbondingEndsAt);
    }
    EXPECT_TRUE(decodeValidatorViews({})->empty());          // no code at the address
    // An encoded empty array is 64 bytes: offset 32 and length 0.
    EXPECT_TRUE(decodeValidatorViews(encodeViews({}))->empty());  // an empty array
}

TEST(ValidatorViews, MalformedAnswersAreErrors) {
    const Bytes good = encodeViews({view(1, 10), view(2, 5)});
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        const char* want;  // start of the error
    };
    // Elements start after the offset and length words. Field n of element m is at e0 + 256m +
    // 32n.
    const std::size_t e0 = 64;  // first element
    // The byte offsets aim at specific spots. e0 + 11 is the last padding byte of the operator. e0
    // + 64 + 27 is the byte just above power's low 4 bytes, and e0 + 128 + 23 the byte just above
    // joinedAt's low 8 bytes. e0 + 256 + 192 and e0 + 256 + 224 are the top bytes of the second
    // element's unbonding and unbondingEndsAt words. The huge length fills bytes 56–63, so the
    // word still fits 64 bits and only the size check rejects it.
    const Case cases[] = {
        {"one word", [](Bytes& b) { b.resize(32); }, "answer of 32 bytes is too short"},
        {"cut element", [](Bytes& b) { b.resize(b.size() - 32); }, "array of 2 elements"},
        {"trailing bytes", [](Bytes& b) { b.push_back(0); }, "array of 2 elements"},
        {"length too large", [](Bytes& b) { b[63] = 3; }, "array of 3 elements"},
        {"length beyond 64 bits", [](Bytes& b) { b[32] = 1; }, "array length out of range"},
        {"huge length", [](Bytes& b) { std::fill(b.begin() + 56, b.begin() + 64, 0xff); },
         "array of 18446744073709551615 elements"},
        {"offset not 32", [](Bytes& b) { b[31] = 64; }, "array offset 64, want 32"},
        {"offset beyond 64 bits", [](Bytes& b) { b[0] = 1; }, "array offset out of range"},
        {"dirty address", [=](Bytes& b) { b[e0 + 11] = 1; }, "operator out of range"},
        {"power above uint32", [=](Bytes& b) { b[e0 + 64 + 27] = 1; }, "power out of range"},
        {"joinedAt above uint64", [=](Bytes& b) { b[e0 + 128 + 23] = 1; }, "joinedAt out of range"},
        {"bool of 2", [=](Bytes& b) { b[e0 + 192 + 31] = 2; }, "unbonding is not a bool"},
        {"bool high byte", [=](Bytes& b) { b[e0 + 256 + 192] = 1; }, "unbonding out of range"},
        {"endsAt above uint64",
         [=](Bytes& b) { b[e0 + 256 + 224] = 1; },
         "unbondingEndsAt out of range"},
    };
    for (const auto& c : cases) {
        // Each case damages its own copy of the good encoding.
        Bytes b = good;
        c.spoil(b);
        auto r = decodeValidatorViews(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
    }
}

TEST(ValidatorSet, BuildSkipsPowerZeroAndLaterDuplicatesWin) {
    // Key 2 has power 0 and is dropped. Key 1 appears twice, and the later view, with power 6 and
    // operator 9, replaces the first, which leaves two entries.
    const auto set = validatorSetFromViews({view(1, 10), view(2, 0), view(3, 4), view(1, 6, 9)});
    ASSERT_EQ(set.size(), 2u);
    const validatorEntry& e = set.at(key(1));
    EXPECT_EQ(e.power, 6);
    EXPECT_EQ(e.operatorAddr, op(9));
    EXPECT_EQ(e.tmAddress, *tendermintAddressFromKey(key(1)));
    // The stake is 1000 × 1, taken from key 1's views.
    EXPECT_EQ(e.stake, 1000);
    EXPECT_EQ(e.joinedAt, 7u);
    EXPECT_EQ(e.jailUntil, 9u);
    EXPECT_EQ(e.unbondingEndsAt, 11u);
    // Unbonding and jail do not exclude a validator.
    EXPECT_TRUE(set.contains(key(3)));
}

TEST(ValidatorSet, Diff) {
    auto upd = [](std::uint8_t k, std::int64_t p) {
        return abci::ValidatorUpdate{abci::PubKeyType::Ed25519, key(k).toBytes(), p};
    };
    const auto a = validatorSetFromViews({view(1, 10), view(2, 5)});
    const auto b = validatorSetFromViews({view(1, 12), view(2, 5), view(3, 1)});
    const auto c = validatorSetFromViews({view(2, 5)});
    using U = std::vector<abci::ValidatorUpdate>;
    EXPECT_EQ(diffValidatorSets({}, a), (U{upd(1, 10), upd(2, 5)}));
    EXPECT_EQ(diffValidatorSets(a, a), U{});
    // Key 1 goes from power 10 to 12 and key 3 is new. Key 2 keeps power 5 and is left out.
    EXPECT_EQ(diffValidatorSets(a, b), (U{upd(1, 12), upd(3, 1)}));
    // Keys 1 and 3 are missing from c, so they are sent with power 0 in key order.
    EXPECT_EQ(diffValidatorSets(b, c), (U{upd(1, 0), upd(3, 0)}));
    EXPECT_EQ(diffValidatorSets(c, {}), (U{upd(2, 0)}));
}

TEST(ValidatorSet, TendermintAddress) {
    // SHA-256 of 32 zero bytes, first 20 bytes: never the zero address.
    const auto zero = tendermintAddressFromKey(Hash{});
    ASSERT_TRUE(zero);
    EXPECT_EQ(hexData(*zero), "0x66687aadf862bd776c8fc18b8e9f8e2008971485");
    // For a non-zero key, the expected address is recomputed from the SHA-256 definition rather
    // than taken from a fixed value.
    const auto d = crypto::sha256(key(5).view());
    EXPECT_EQ(*tendermintAddressFromKey(key(5)), Address::fromRight(BytesView(d).first(20)));
}

}  // namespace
}  // namespace orvex::app
