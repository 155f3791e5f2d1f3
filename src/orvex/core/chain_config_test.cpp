/*
 * Tests ChainConfig parsing, JSON write-back, fork-order validation, activation predicates, rule
 * flags and revision selection. Most configs append keys to kLondonBase and go through parseOk,
 * which records a parse failure instead of aborting, so later checks still run.
 */
#include "orvex/core/chain_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvex::core {
namespace {

// Every mandatory fork through London at 0, as the chain's genesis files set them.
const std::string kLondonBase = R"("chainId": 1, "homesteadBlock": 0, "eip150Block": 0,
    "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
    "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 10)";

// Wraps the key list in braces so cases can be built by string concatenation; on failure it
// returns a default config with every height absent.
ChainConfig parseOk(const std::string& body) {
    auto c = ChainConfig::parse("{" + body + "}");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c.value_or(ChainConfig{});
}

TEST(ChainConfig, ParsesStandardAndChainKeys) {
    // Sets every known key plus an unknown one that must be ignored; the total difficulty exceeds
    // 64 bits, so it parses only as a uint256.
    const ChainConfig c = parseOk(R"("chainId": 777, "homesteadBlock": 1, "daoForkBlock": 2,
        "daoForkSupport": true, "eip150Block": 3, "eip155Block": 4, "eip158Block": 5,
        "byzantiumBlock": 6, "constantinopleBlock": 7, "petersburgBlock": 8,
        "istanbulBlock": 9, "muirGlacierBlock": 10, "berlinBlock": 11, "londonBlock": 12,
        "arrowGlacierBlock": 13, "grayGlacierBlock": 14, "mergeNetsplitBlock": 15,
        "shanghaiTime": 16, "cancunTime": 17, "pragueTime": 18,
        "terminalTotalDifficulty": 58750000000000000000000,
        "terminalTotalDifficultyPassed": true, "ethash": {}, "clique": {"period": 5, "epoch": 30000},
        "orvexNativeMinterBlock": 20, "orvexTxTypeStableGasBlock": 21,
        "orvexStableGasV2Block": 23, "orvexPrecompileCodeSizeBlock": 22, "unknownKey": [1])");
    EXPECT_EQ(c.chainId, uint256{777});
    EXPECT_EQ(c.homesteadBlock, uint256{1});
    EXPECT_EQ(c.daoForkBlock, uint256{2});
    EXPECT_TRUE(c.daoForkSupport);
    EXPECT_EQ(c.londonBlock, uint256{12});
    EXPECT_EQ(c.mergeNetsplitBlock, uint256{15});
    EXPECT_EQ(c.shanghaiTime, 16u);
    EXPECT_EQ(c.pragueTime, 18u);
    EXPECT_EQ(c.terminalTotalDifficulty, *parseUint256("58750000000000000000000"));
    EXPECT_TRUE(c.terminalTotalDifficultyPassed);
    EXPECT_TRUE(c.ethash);
    ASSERT_TRUE(c.clique.has_value());
    EXPECT_EQ(c.clique->epoch, 30000u);
    EXPECT_EQ(c.orvexNativeMinterBlock, uint256{20});
    EXPECT_EQ(c.orvexTxTypeStableGasBlock, uint256{21});
    EXPECT_EQ(c.orvexPrecompileCodeSizeBlock, uint256{22});
    EXPECT_EQ(c.orvexStableGasV2Block, uint256{23});
    // Heights rise along the walk order, with stable-gas V2 at 23 after precompile code size at
    // 22, and verkleTime is optional, so the check passes.
    EXPECT_TRUE(c.CheckConfigForkOrder().has_value());

    // Written back in the engine's key order and read again unchanged.
    const std::string text = c.toJson();
    // The chain's own keys close the object in toJson's order, not the input order.
    EXPECT_NE(text.find(R"("terminalTotalDifficulty":58750000000000000000000)"), std::string::npos);
    EXPECT_NE(text.find(R"("orvexStableGasV2Block":23,"orvexPrecompileCodeSizeBlock":22})"),
              std::string::npos);
    auto again = ChainConfig::parse(text);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->toJson(), text);

    // kLondonBase has none of the chain's own keys, so they stay absent, never activate, and are
    // left out of the JSON.
    const ChainConfig none = parseOk(kLondonBase);
    EXPECT_FALSE(none.orvexNativeMinterBlock.has_value());
    EXPECT_FALSE(none.IsOrvexNativeMinter(1000000));
    EXPECT_FALSE(none.IsOrvexStableGasV2(1000000));
    EXPECT_EQ(none.toJson().find("orvex"), std::string::npos);
}

TEST(ChainConfig, RejectsBadValues) {
    // Bodies: negative, fractional and non-numeric heights, a time one past the 64-bit maximum, a
    // number for a boolean, a non-object clique, an array, truncated JSON and empty text.
    for (const char* body :
         {R"({"chainId": -1})", R"({"londonBlock": 1.5})", R"({"londonBlock": "zz"})",
          R"({"shanghaiTime": 18446744073709551616})", R"({"daoForkSupport": 1})",
          R"({"clique": 3})", "[1]", "{", ""}) {
        EXPECT_FALSE(ChainConfig::parse(body).has_value()) << body;
    }
    // Strings in decimal or hex are read as numbers.
    auto c = ChainConfig::parse(R"({"chainId": "0x10", "londonBlock": "12"})");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->chainId, uint256{16});
    EXPECT_EQ(c->londonBlock, uint256{12});
}

TEST(ChainConfig, ForkOrder) {
    const struct {
        std::string extra;
        const char* error;  // null = accepted
    } cases[] = {
        {"", nullptr},
        {R"(, "orvexNativeMinterBlock": 10, "orvexTxTypeStableGasBlock": 10,
            "orvexPrecompileCodeSizeBlock": 10, "orvexStableGasV2Block": 10)",
         nullptr},
        {R"(, "orvexTxTypeStableGasBlock": 100, "orvexNativeMinterBlock": 200)",
         "unsupported fork ordering: orvexNativeMinterBlock enabled at block 200, but "
         "orvexTxTypeStableGasBlock enabled at block 100"},
        {R"(, "orvexStableGasV2Block": 10, "orvexPrecompileCodeSizeBlock": 20)",
         "unsupported fork ordering: orvexPrecompileCodeSizeBlock enabled at block 20, but "
         "orvexStableGasV2Block enabled at block 10"},
        {R"(, "orvexStableGasV2Block": 9)",
         "unsupported fork ordering: londonBlock enabled at block 10, but "
         "orvexStableGasV2Block enabled at block 9"},
        {R"(, "mergeNetsplitBlock": 50, "orvexNativeMinterBlock": 40)",
         "unsupported fork ordering: mergeNetsplitBlock enabled at block 50, but "
         "orvexNativeMinterBlock enabled at block 40"},
        {R"(, "cancunTime": 5)",
         "unsupported fork ordering: shanghaiTime not enabled, but cancunTime enabled at "
         "timestamp 5"},
        {R"(, "shanghaiTime": 6, "cancunTime": 5)",
         "unsupported fork ordering: shanghaiTime enabled at timestamp 6, but cancunTime "
         "enabled at timestamp 5"},
    };
    // Each case adds keys after kLondonBase, whose londonBlock is 10. Equal heights pass because
    // the test is strict; cancunTime alone fails because shanghaiTime is mandatory; the minter and
    // tx-type pair is reported in walk order, not key order.
    for (const auto& c : cases) {
        const ChainConfig cfg = parseOk(kLondonBase + c.extra);
        auto st = cfg.CheckConfigForkOrder();
        if (c.error == nullptr) {
            EXPECT_TRUE(st.has_value()) << c.extra << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st.has_value()) << c.extra;
            EXPECT_EQ(st.error().message, c.error);
        }
    }
    // A mandatory fork missing before an enabled one.
    auto gap = ChainConfig::parse(R"({"homesteadBlock": 0, "eip155Block": 3})");
    ASSERT_TRUE(gap.has_value());
    EXPECT_EQ(gap->CheckConfigForkOrder().error().message,
              "unsupported fork ordering: eip150Block not enabled, but eip155Block enabled at "
              "block 3");
}

TEST(ChainConfig, ActivationPredicatesAndRules) {
    const ChainConfig c = parseOk(kLondonBase + R"(, "orvexNativeMinterBlock": 15,
        "orvexTxTypeStableGasBlock": 16, "orvexPrecompileCodeSizeBlock": 17,
        "orvexStableGasV2Block": 18, "shanghaiTime": 0, "cancunTime": 0)");
    EXPECT_FALSE(c.IsOrvexNativeMinter(14));
    EXPECT_TRUE(c.IsOrvexNativeMinter(15));
    EXPECT_FALSE(c.IsOrvexStableGasV2(17));
    EXPECT_TRUE(c.IsOrvexStableGasV2(18));
    EXPECT_TRUE(c.IsOrvexPrecompileCodeSize(17));
    // The tx-type height is 16.
    EXPECT_FALSE(c.IsOrvexTxTypeStableGas(15));

    // isMerge false keeps IsMerge and the time-fork flags off although both times are 0.
    const Rules r = c.rules(16, false, 1000);
    EXPECT_TRUE(r.IsLondon);
    EXPECT_TRUE(r.IsBerlin);
    EXPECT_FALSE(r.IsMerge);
    EXPECT_FALSE(r.IsShanghai);  // no merge, no time forks
    EXPECT_FALSE(r.IsCancun);
    EXPECT_TRUE(r.IsOrvexNativeMinter);
    EXPECT_TRUE(r.IsOrvexTxTypeStableGas);
    EXPECT_EQ(r.chainId, uint256{1});
    EXPECT_TRUE(c.rules(16, true, 1000).IsShanghai);
    EXPECT_FALSE(c.rules(9, true, 1000).IsMerge);  // merge needs London

    // londonBlock is 10 and berlinBlock 0, so block 9 is Berlin.
    EXPECT_EQ(c.revision(9, 0), evm::Revision::Berlin);
    EXPECT_EQ(c.revision(10, 0), evm::Revision::London);
    EXPECT_EQ(c.revision(100, 1u << 30), evm::Revision::London);  // capped despite Cancun
}

TEST(ChainConfig, RevisionLadder) {
    // Heights are chosen so block n maps to want[n], with petersburgBlock left out to exercise the
    // fallback.
    const ChainConfig c = parseOk(R"("homesteadBlock": 1, "eip150Block": 2, "eip155Block": 3,
        "eip158Block": 3, "byzantiumBlock": 4, "constantinopleBlock": 5, "istanbulBlock": 7,
        "berlinBlock": 8, "londonBlock": 9)");
    using evm::Revision;
    // Blocks 5 and 6 are both Petersburg: Constantinople's height 5 stands in, and Istanbul starts
    // at 7.
    const Revision want[] = {Revision::Frontier,         Revision::Homestead,
                             Revision::TangerineWhistle, Revision::SpuriousDragon,
                             Revision::Byzantium,        Revision::Petersburg,  // no petersburg key
                             Revision::Petersburg,       Revision::Istanbul,
                             Revision::Berlin,           Revision::London};
    for (std::uint64_t n = 0; n < std::size(want); ++n)
        EXPECT_EQ(c.revision(n, 0), want[n]) << n;
    EXPECT_TRUE(c.IsPetersburg(5));
}

}  // namespace
}  // namespace orvex::core
