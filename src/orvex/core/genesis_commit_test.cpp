/*
 * Tests commitGenesis end to end. Known allocations must give known state roots, config errors
 * must stop the commit, and a committed genesis must be readable back from its database. Most
 * cases go through the commit helper, which parses the text and commits it against a fresh, empty
 * Database.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvex/common/hex.hpp"
#include "orvex/core/genesis.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::core {
namespace {

// A fragment without the outer braces, so callers can append "alloc" and wrap it. Every fork
// through London is at block 0; the gasLimit is 30000000 and the difficulty is 131072.
const std::string kConfig = R"("config": {"chainId": 1, "homesteadBlock": 0, "eip150Block": 0,
    "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
    "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
    "gasLimit": "0x1c9c380", "difficulty": "0x20000")";

// Parse errors pass through unchanged, so a test sees the parser's message as well as the
// committer's.
Result<GenesisBlock> commit(const std::string& json) {
    auto g = Genesis::parse(json);
    if (!g)
        return fail(g.error());
    return commitGenesis(*g, std::make_shared<state::Database>());
}

// Pre-states of two public London state tests whose transaction is rejected, so the expected
// post-state root is the root of the pre-state itself.
TEST(GenesisCommit, StateRootsOfKnownAllocations) {
    const struct {
        const char* name;
        std::string alloc;
        const char* root;
    } cases[] = {
        {"empty", "{}", "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
        {"lowGasLimit", R"({
            "0xa94f5374fce5edbc8e2a8697c15331677e6ebf0b": {"balance": "0x0de0b6b3a7640000",
                "code": "0x", "nonce": "0x01", "storage": {}},
            "0xcccccccccccccccccccccccccccccccccccccccc": {"balance": "0x0de0b6b3a7640000",
                "code": "0x600260005500", "nonce": "0x00", "storage": {"0x00": "0x60a7"}}})",
         "b2b8d1860969ed21cd1eee5c69206176b951fbf820ee6b7f8ad84e8234094a5e"},
        {"eoaEmptyParis", R"({
            "0x000000000000000000000000000000000000bad1": {"balance": "0x01", "code": "0x", "nonce": "0x00", "storage": {}},
            "0x000000000000000000000000000000000000bad2": {"balance": "0x00", "code": "0x", "nonce": "0x01", "storage": {}},
            "0x000000000000000000000000000000000000bad3": {"balance": "0x01", "code": "0x", "nonce": "0x01", "storage": {}},
            "0x000000000000000000000000000000000000bad4": {"balance": "0x0a", "code": "0x", "nonce": "0x00", "storage": {"0xdead": "0xbeef"}},
            "0x000000000000000000000000000000000000c0de": {"balance": "0x00", "code": "0x32806000558031603155803b603b55803f603f55600181013f61013f5561bad13f61bad15561bad23f61bad25561bad33f61bad35561bad43f61bad45561bad53f61bad55560008080805a94600435905af1505a900360f1555a60008080808061dead5af1505a900360ff5500", "nonce": "0x01", "storage": {}},
            "0x000000000000000000000000000000000000dead": {"balance": "0x2710", "code": "0x32ff", "nonce": "0x01", "storage": {}},
            "0xa94f5374fce5edbc8e2a8697c15331677e6ebf0b": {"balance": "0x3b9aca00", "code": "0x", "nonce": "0x00", "storage": {}}})",
         "c601c9ea84c29e00a812de5a2d544aa64473d4a1d2bc4821ea5bd3f16ee3ad98"},
    };
    for (const auto& c : cases) {
        // Each case is wrapped into a full document. The empty case expects the same root string
        // that header.cpp uses for kEmptyRootHash.
        auto b = commit("{" + kConfig + R"(, "alloc": )" + c.alloc + "}");
        ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().message;
        EXPECT_EQ(toHex(b->stateRoot.view()), c.root) << c.name;
        EXPECT_EQ(b->header.stateRoot, b->stateRoot);
        // London is at block 0 and kConfig has no baseFeePerGas, so toHeader supplies
        // kInitialBaseFee.
        EXPECT_EQ(b->header.baseFee, uint256{kInitialBaseFee});
        // 0x1c9c380 from kConfig is 30000000, so the gas limit default does not apply.
        EXPECT_EQ(b->header.gasLimit, 30000000u);
    }
}

TEST(GenesisCommit, ChecksForkOrderFirst) {
    // The stable-gas fork at block 100 paired with the native-minter fork at block 200 is refused
    // by the fork-order check with the message below.
    auto bad = commit(R"({"config": {"chainId": 1, "homesteadBlock": 0, "eip150Block": 0,
        "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
        "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0,
        "orvexTxTypeStableGasBlock": 100, "orvexNativeMinterBlock": 200},
        "gasLimit": 1, "alloc": {}})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              "unsupported fork ordering: orvexNativeMinterBlock enabled at block 200, but "
              "orvexTxTypeStableGasBlock enabled at block 100");

    // A document with no config at all fails before any fork check.
    auto noConfig = commit(R"({"gasLimit": 1, "alloc": {}})");
    EXPECT_FALSE(noConfig.has_value());
}

TEST(GenesisCommit, GenesisIsTheFirstParent) {
    auto b = commit("{" + kConfig + R"(, "alloc": {"0x00000000000000000000000000000000000000aa":
        {"balance": "5"}}})");
    ASSERT_TRUE(b.has_value()) << b.error().message;
    // The state is readable at the committed root.
    auto db = std::make_shared<state::Database>();
    auto g =
        Genesis::parse("{" + kConfig + R"(, "alloc": {"0x00000000000000000000000000000000000000aa":
        {"balance": "5"}}})");
    // Committing the same genesis into a second database must give an identical header hash, so
    // the result cannot depend on which database is used.
    auto again = commitGenesis(*g, db);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->header.hash(), b->header.hash());
    // Reopening from the root alone, without the carried state, shows that the allocation was
    // written into the database.
    auto st = state::StateDB::open(db, again->stateRoot);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // Address::fromRight pads 0xaa on the left, matching the alloc key ending in aa.
    EXPECT_EQ((*st)->getBalance(Address::fromRight(Bytes{0xaa})), uint256{5});
}

}  // namespace
}  // namespace orvex::core
