/*
 * Tests Genesis::parse and Genesis::toHeader on their own, with no state. It covers a full
 * document with every field set, the header defaults, a list of malformed inputs, and random
 * corruption of valid text.
 */
#include "orvex/core/genesis.hpp"

#include <gtest/gtest.h>

#include <random>

#include "orvex/common/hex.hpp"

namespace orvex::core {
namespace {

// Mixes encodings: hex strings, a decimal timestamp, a bare JSON number for baseFeePerGas, an
// alloc key without "0x", a balance beyond 64 bits, and a 64-digit storage key without a prefix.
const char* kGenesis = R"({
  "config": {
    "chainId": 7000, "homesteadBlock": 0, "eip150Block": 0, "eip155Block": 0,
    "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0, "petersburgBlock": 0,
    "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0, "orvexNativeMinterBlock": 5
  },
  "nonce": "0x42",
  "timestamp": "1700000000",
  "extraData": "0x0102",
  "gasLimit": "0x1c9c380",
  "difficulty": "0x1",
  "mixHash": "0x0000000000000000000000000000000000000000000000000000000000000007",
  "coinbase": "0x00000000000000000000000000000000000000c0",
  "baseFeePerGas": 7,
  "number": "0x0",
  "parentHash": "0x0000000000000000000000000000000000000000000000000000000000000000",
  "alloc": {
    "a94f5374fce5edbc8e2a8697c15331677e6ebf0b": {"balance": "1000000000000000000000000000"},
    "0x0000000000000000000000000000000000000801": {
      "balance": "0x0", "nonce": "0x1", "code": "0x6000",
      "storage": {"0x01": "0x02", "0000000000000000000000000000000000000000000000000000000000000003": "0x04"}
    }
  }
})";

TEST(Genesis, ParsesAllFields) {
    auto g = Genesis::parse(kGenesis);
    ASSERT_TRUE(g.has_value()) << g.error().message;
    ASSERT_TRUE(g->config.has_value());
    EXPECT_EQ(g->config->chainId, uint256{7000});
    EXPECT_EQ(g->config->orvexNativeMinterBlock, uint256{5});
    EXPECT_EQ(g->nonce, 0x42u);
    EXPECT_EQ(g->timestamp, 1700000000u);
    EXPECT_EQ(g->extraData, (Bytes{1, 2}));
    // 0x1c9c380 parses to 30000000.
    EXPECT_EQ(g->gasLimit, 30000000u);
    EXPECT_EQ(g->difficulty, uint256{1});
    EXPECT_EQ(g->mixHash, Hash::fromRight(Bytes{7}));
    EXPECT_EQ(g->coinbase, Address::fromRight(Bytes{0xc0}));
    EXPECT_EQ(g->baseFee, uint256{7});
    ASSERT_EQ(g->alloc.size(), 2u);
    const auto& funded = g->alloc.at(hexToAddress("a94f5374fce5edbc8e2a8697c15331677e6ebf0b"));
    EXPECT_EQ(funded.balance, *parseUint256("1000000000000000000000000000"));
    // The alloc key ending in 0801 is matched by padding the two bytes 0x08 0x01 on the left.
    const auto& minter = g->alloc.at(Address::fromRight(Bytes{0x08, 0x01}));
    EXPECT_EQ(minter.nonce, 1u);
    EXPECT_EQ(minter.code, (Bytes{0x60, 0x00}));
    // Storage "0x01" and the 64-digit key ending in 3 both pad to the same kind of full word.
    EXPECT_EQ(minter.storage.at(Hash::fromRight(Bytes{1})), Hash::fromRight(Bytes{2}));
    EXPECT_EQ(minter.storage.at(Hash::fromRight(Bytes{3})), Hash::fromRight(Bytes{4}));

    const Header h = g->toHeader(Hash::fromRight(Bytes{0xaa}));
    EXPECT_EQ(h.stateRoot, Hash::fromRight(Bytes{0xaa}));
    EXPECT_EQ(h.baseFee, uint256{7});
    EXPECT_EQ(h.gasLimit, 30000000u);
    EXPECT_EQ(h.difficulty, uint256{1});
    // Nonce 0x42 lands in the last of the eight nonce bytes.
    EXPECT_EQ(h.nonce[7], 0x42);
    EXPECT_EQ(h.time, 1700000000u);
    EXPECT_EQ(h.uncleHash, kEmptyUncleHash);
    EXPECT_EQ(h.txRoot, kEmptyRootHash);
    // kGenesis has no shanghaiTime, so there is no withdrawals hash.
    EXPECT_FALSE(h.withdrawalsHash.has_value());
}

TEST(Genesis, HeaderDefaults) {
    // gasLimit 0 and no difficulty or mixHash exercise both header defaults.
    auto g = Genesis::parse(R"({"config": {"chainId": 1, "homesteadBlock": 0}, "gasLimit": 0,
                               "alloc": {}})");
    ASSERT_TRUE(g.has_value()) << g.error().message;
    const Header h = g->toHeader(Hash{});
    EXPECT_EQ(h.gasLimit, kGenesisGasLimit);
    EXPECT_EQ(h.difficulty, uint256{kGenesisDifficulty});
    EXPECT_FALSE(h.baseFee.has_value());  // before London: 15-field header
    EXPECT_EQ(h.coinbase, Address{});

    // London at genesis without a base fee gets the initial one; Shanghai and Cancun at genesis
    // add their fields.
    auto cancun = Genesis::parse(R"({"config": {"chainId": 1, "homesteadBlock": 0,
        "eip150Block": 0, "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0,
        "constantinopleBlock": 0, "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0,
        "londonBlock": 0, "shanghaiTime": 0, "cancunTime": 0}, "gasLimit": 1,
        "difficulty": 0, "alloc": {}})");
    ASSERT_TRUE(cancun.has_value()) << cancun.error().message;
    // Difficulty 0 is given explicitly above, so toHeader keeps 0 instead of 131072. No
    // baseFeePerGas means the initial base fee applies.
    const Header hc = cancun->toHeader(Hash{});
    EXPECT_EQ(hc.baseFee, uint256{kInitialBaseFee});
    EXPECT_EQ(hc.difficulty, uint256{0});
    EXPECT_EQ(hc.withdrawalsHash, kEmptyRootHash);
    EXPECT_EQ(hc.blobGasUsed, 0u);
    EXPECT_EQ(hc.excessBlobGas, 0u);
    EXPECT_EQ(hc.parentBeaconRoot, Hash{});
}

TEST(Genesis, RejectsMalformed) {
    // Each case breaks one rule. They cover empty or non-object text, a missing required field,
    // bad hex, a negative number and a short address key. They also cover an account without a
    // balance, odd-length code, a non-string storage value, a wrong-length coinbase or mixHash, a
    // non-object config, a bad chain id, and a nonce of 2^64, one past the uint64 range.
    const char* cases[] = {
        "",
        "[]",
        R"({"gasLimit": 1})",  // no alloc
        R"({"alloc": {}})",    // no gas limit
        R"({"gasLimit": "0xzz", "alloc": {}})",
        R"({"gasLimit": -1, "alloc": {}})",
        R"({"gasLimit": 1, "alloc": {"0x12": {"balance": "1"}}})",
        R"({"gasLimit": 1, "alloc": {"a94f5374fce5edbc8e2a8697c15331677e6ebf0b": {}}})",
        R"({"gasLimit": 1, "alloc": {"a94f5374fce5edbc8e2a8697c15331677e6ebf0b": {"balance": "1", "code": "0x123"}}})",
        R"({"gasLimit": 1, "alloc": {"a94f5374fce5edbc8e2a8697c15331677e6ebf0b": {"balance": "1", "storage": {"0x01": 5}}}})",
        R"({"gasLimit": 1, "coinbase": "0x1234", "alloc": {}})",
        R"({"gasLimit": 1, "mixHash": "0x00", "alloc": {}})",
        R"({"gasLimit": 1, "config": 5, "alloc": {}})",
        R"({"gasLimit": 1, "alloc": {}, "config": {"chainId": "x"}})",
        R"({"gasLimit": 1, "alloc": {}, "nonce": "0x10000000000000000"})",
    };
    for (const char* c : cases)
        EXPECT_FALSE(Genesis::parse(c).has_value()) << c;
}

TEST(Genesis, RandomisedText) {
    // Mutated genesis text never crashes the parser; deep nesting is refused.
    const std::string base = kGenesis;
    // A fixed seed means each run mutates the same positions, so any failure reproduces.
    std::mt19937_64 rng(11);
    const char alphabet[] = "{}[]\":,0123456789xabcdef-. e\\";
    for (int i = 0; i < 3000; ++i) {
        std::string s = base;
        for (int e = 0; e < 4; ++e) {
            const std::size_t pos = rng() % s.size();
            // Subtracting one from sizeof skips the string's terminating null.
            s[pos] = alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        auto g = Genesis::parse(s);
        // Parsing may succeed or fail; on failure the message must not be empty.
        if (!g) {
            ASSERT_FALSE(g.error().message.empty());
        }
    }
    // 100000 nested brackets must be refused with an error rather than parsed.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(Genesis::parse(deep).has_value());
    // 1e400 is beyond the range of a double and must be refused.
    EXPECT_FALSE(Genesis::parse(R"({"gasLimit": 1e400, "alloc": {}})").has_value());
}

}  // namespace
}  // namespace orvex::core
