/*
 * Exercises the application's state read endpoints against a London genesis that funds key 1 at
 * nonce 7 and installs three small contracts. Each test builds a Fixture, which clears and sets
 * the ORVEX_ environment before constructing the app, so the app reads the genesis file; that file
 * is written once per process and shared. Proof tests hash the account and slot keys themselves
 * and verify the returned nodes against the executor's last state root. The call, estimate and
 * gas-price tests check results and error payloads, and one test finalizes a block on purpose to
 * move the base fee.
 */
#include "orvex/app/state_queries.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "support/test_env.hpp"
#include "support/test_tx.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"
#include "orvex/trie/trie.hpp"

namespace orvex::app {
namespace {

using testing::ScopedEnv;
using testing::testAddress;

// Builds addresses that differ only in their last byte, with byte 0 fixed at 0xc0 and all other
// bytes zero. addrOf(0x77) and addrOf(0x55) name accounts the genesis does not fund.
Address addrOf(std::uint8_t last) {
    Address a;
    a[0] = 0xc0;
    a[19] = last;
    return a;
}

// A contract holding two storage slots whose code returns slot 0.
const Address kStore = addrOf(1);
// A contract that reverts with Error("nope").
const Address kReverter = addrOf(2);
// A contract that writes a fresh slot (needs a little more than 22 100 gas).
const Address kWriter = addrOf(3);

// The first 24 hex characters are the 12 code bytes that the reason is copied past. The
// static-call test strips exactly those with substr(24) to get the expected revert payload.
std::string revertCode() {
    // CODECOPY the 100-byte reason from offset 12, then REVERT with it.
    return "6064600c600039" "60646000fd"
           "08c379a0"
           "0000000000000000000000000000000000000000000000000000000000000020"
           "0000000000000000000000000000000000000000000000000000000000000004"
           "6e6f706500000000000000000000000000000000000000000000000000000000";
}

// Splices the four accounts into the alloc object as raw JSON text. kStore gets slot 0 = 0x2a and
// a slot whose key has 0x01 in its first byte, which is the slot1 key the proof test requests;
// kReverter and kWriter start with zero balance.
std::string writeGenesis() {
    return testing::writeLondonGenesis(
        "state-queries",
        "\"" + hexData(testAddress(1)) +
            R"(": {"balance": "1000000000000000000000", "nonce": "7"}, ")" + hexData(kStore) +
            R"(": {"balance": "5", "code": "0x60005460005260206000f3",
             "storage": {"0x00": "0x2a", "0x0100000000000000000000000000000000000000000000000000000000000000": "0x01"}}, ")" +
            hexData(kReverter) + R"(": {"balance": "0", "code": "0x)" + revertCode() + R"("}, ")" +
            hexData(kWriter) + R"(": {"balance": "0", "code": "0x6001600555"})");
}

// Member order matters: env is declared before app, so the environment is in place when
// NewOrvexApp reads it. Its variables are unset only after the app has been destroyed.
struct Fixture {
    ScopedEnv env;
    std::unique_ptr<OrvexApp> app;
    // With the default true, executor() is called once so the executor exists before the test
    // body. GasEstimates passes false to observe the answer before it exists.
    explicit Fixture(bool withExecutor = true)
        : env({{"ORVEX_GENESIS", path()},
               {"ORVEX_PBS_REQUIRED", "false"},
               {"ORVEX_QC_ENFORCE", "false"}}) {
        // Log output from app construction is captured rather than printed into the test output.
        ScopedLogCapture quiet;
        app = OrvexApp::NewOrvexApp();
        if (withExecutor)
            (void)app->executor();
    }
    // A function-local static writes the genesis file on the first call only, so every fixture in
    // the process points ORVEX_GENESIS at the same file.
    static const std::string& path() {
        static const std::string p = writeGenesis();
        return p;
    }
    // The root recorded in the executor's current snapshot; account proofs are verified against
    // it.
    Hash root() { return app->executor()->stateSnapshot().lastRoot; }
};

// Length counts decoded bytes, with an odd digit count padded to a whole byte: "0x1" is 1 byte and
// "0x0001" is 2. The echo drops leading zeros for short keys ("0x0001" echoes "0x1", "" echoes
// "0x0"), but a full 32-byte key echoes all 64 digits, lower-cased even after an uppercase "0X".
// Sixty-five digits pad to 33 bytes and are refused.
TEST(DecodeProofKey, EchoForms) {
    const std::string full = "0X" + std::string(64, 'A');
    const struct {
        std::string in;
        std::size_t length;
        std::string echo;  // empty: the error below
        std::string error;
    } cases[] = {
        {"0x1", 1, "0x1", ""},
        {"", 0, "0x0", ""},
        {"0x0001", 2, "0x1", ""},
        {"ff", 1, "0xff", ""},
        {full, 32, "0x" + std::string(64, 'a'), ""},
        {"0x" + std::string(63, '0') + "1", 32, "0x" + std::string(63, '0') + "1", ""},
        {"0x" + std::string(65, '1'), 0, "", "hex string too long, want at most 32 bytes"},
        {std::string(66, '1'), 0, "", "hex string too long, want at most 32 bytes"},
    };
    for (const auto& c : cases) {
        auto k = decodeProofKey(c.in);
        if (!c.error.empty()) {
            ASSERT_FALSE(k.has_value()) << c.in;
            EXPECT_EQ(k.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(k.has_value()) << c.in << ": " << k.error().message;
        EXPECT_EQ(k->length, c.length) << c.in;
        EXPECT_EQ(proofKeyText(*k), c.echo) << c.in;
    }
    // Non-hex digits are rejected too; only the presence of an error is checked here, not its
    // text.
    EXPECT_FALSE(decodeProofKey("0xzz").has_value());
}

// For each account, the node list must prove keccak(address) against the state root. A present
// account yields a leaf that decodes to an account whose storage root and code hash match the
// response, and the missing account yields a valid proof of absence.
TEST(StateQueries, ProofsVerifyAgainstTheStateRoot) {
    Fixture f;
    const Hash root = f.root();
    const Address missing = addrOf(0x77);
    const std::string slot1 = "0x0100000000000000000000000000000000000000000000000000000000000000";

    struct Case {
        Address addr;
        bool exists;
        BigInt balance;
        std::uint64_t nonce;
    };
    const Case cases[] = {
        {kStore, true, 5, 0},
        {testAddress(1), true, BigInt("1000000000000000000000"), 7},
        {missing, false, 0, 0},
    };
    for (const auto& c : cases) {
        // The same three storage keys are requested for every account, including the missing one
        // and the externally owned one, so the absent case also shows what storage proofs look
        // like without an account.
        auto p = f.app->RPC_GetProof(c.addr, {"0x0", slot1, "0x9"});
        ASSERT_TRUE(p.has_value()) << p.error().message;
        EXPECT_EQ(p->address, c.addr);
        EXPECT_EQ(p->Balance, c.balance);
        EXPECT_EQ(p->Nonce, c.nonce);
        ASSERT_FALSE(p->AccountProof.empty());

        std::vector<Bytes> nodes;
        for (const auto& n : p->AccountProof)
            nodes.push_back(*fromHex(n));
        // The outer result says whether the nodes form a valid proof, and the inner optional says
        // whether the key is present; both are checked below.
        auto proven = trie::verifyProof(root, crypto::keccak256(c.addr.view()), nodes);
        ASSERT_TRUE(proven.has_value()) << proven.error().message;
        ASSERT_EQ(proven->has_value(), c.exists);
        if (!c.exists) {
            // Absent: zero hashes and no storage proofs at all.
            EXPECT_TRUE(p->CodeHash.isZero());
            EXPECT_TRUE(p->StorageHash.isZero());
            for (const auto& sp : p->StorageProof) {
                EXPECT_EQ(sp.Value, 0);
                EXPECT_TRUE(sp.Proof.empty());
            }
            continue;
        }
        auto acct = state::decodeAccount(**proven);
        ASSERT_TRUE(acct.has_value());
        EXPECT_EQ(acct->storageRoot, p->StorageHash);
        EXPECT_EQ(acct->codeHash, p->CodeHash);
    }

    // Storage proofs of the contract: two present slots and one absent, in request order.
    auto p = f.app->RPC_GetProof(kStore, {"0x0", slot1, "0x9"});
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->StorageProof.size(), 3u);
    const struct {
        std::string key;
        BigInt value;
    } want[] = {{"0x0", 0x2a}, {slot1, 1}, {"0x9", 0}};
    // Storage keys are the 32-byte slot hashed with keccak, and a present value is the RLP of the
    // uint256, so 0x2a is compared as an encoding rather than a raw byte. A zero value must come
    // with a proof of absence.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& sp = p->StorageProof[i];
        EXPECT_EQ(sp.Key, want[i].key);
        EXPECT_EQ(sp.Value, want[i].value);
        std::vector<Bytes> nodes;
        for (const auto& n : sp.Proof)
            nodes.push_back(*fromHex(n));
        // The slot is taken from decodeProofKey, so the test hashes exactly the key the endpoint
        // decoded from the same text.
        const Hash slot = decodeProofKey(want[i].key)->key;
        auto proven = trie::verifyProof(p->StorageHash, crypto::keccak256(slot.view()), nodes);
        ASSERT_TRUE(proven.has_value()) << proven.error().message;
        if (want[i].value == 0) {
            EXPECT_FALSE(proven->has_value());
        } else {
            ASSERT_TRUE(proven->has_value());
            EXPECT_EQ(**proven, rlp::encodeUint256(toUint256(want[i].value)));
        }
    }

    // One bad key among valid ones fails the whole request with the decoder's message; no partial
    // proofs are returned.
    auto bad = f.app->RPC_GetProof(kStore, {"0x1", "0x" + std::string(66, '1')});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "hex string too long, want at most 32 bytes");
}

// 0x2a sits in the last byte of the returned 32-byte word. An unfunded account reads as zero
// balance and empty code, and slot 9 reads as a zero word, all without errors.
TEST(StateQueries, AccountReads) {
    Fixture f;
    EXPECT_EQ(f.app->RPC_GetBalance(kStore), 5);
    EXPECT_EQ(f.app->RPC_GetBalance(addrOf(0x77)), 0);
    EXPECT_EQ(f.app->RPC_GetTransactionCount(testAddress(1)), 7u);
    EXPECT_EQ(hexData(f.app->RPC_GetCode(kWriter)), "0x6001600555");
    EXPECT_TRUE(f.app->RPC_GetCode(addrOf(0x77)).empty());
    EXPECT_EQ(f.app->RPC_GetStorageAt(kStore, Hash{})[31], 0x2a);
    EXPECT_TRUE(f.app->RPC_GetStorageAt(kStore, Hash::fromRight(Bytes{9})).isZero());
}

TEST(StateQueries, StaticCallReturnsDataAndRevertReasons) {
    Fixture f;
    const Address from = testAddress(1);

    // With a gas argument of 0 the call still runs to completion, whereas 10 starves it below.
    auto ok = f.app->RPC_StaticCall(from, kStore, {}, 0);
    ASSERT_TRUE(ok.has_value()) << ok.error().error.message;
    const Hash word = Hash::fromRight(Bytes{0x2a});
    EXPECT_EQ(*ok, Bytes(word.view().begin(), word.view().end()));

    auto reverted = f.app->RPC_StaticCall(from, kReverter, {}, 0);
    ASSERT_FALSE(reverted.has_value());
    EXPECT_EQ(reverted.error().error.message, "execution reverted");
    // Dropping the 24 leading hex characters leaves exactly the 100 bytes that REVERT returned, so
    // the payload is passed through unchanged.
    EXPECT_EQ(hexData(reverted.error().returnData), "0x" + revertCode().substr(24));

    // Out of gas leaves no return data.
    auto starved = f.app->RPC_StaticCall(from, kStore, {}, 10);
    ASSERT_FALSE(starved.has_value());
    EXPECT_TRUE(starved.error().returnData.empty());
}

// The expected bounds are the raw gas figure plus 10000: for the transfer, 21914 + 10000 = 31914,
// and for the fresh slot, 21000 + 22106 + 10000 = 53106. Where the search may stop short, the
// upper bound adds 1500. An unfunded value transfer and a revert both expect exactly 200000.
TEST(StateQueries, GasEstimates) {
    Fixture f(false);
    const Address rich = testAddress(1);
    const Address poor = addrOf(0x77);
    // Before the executor exists there is nothing to run against.
    EXPECT_EQ(f.app->RPC_EstimateGas(rich, addrOf(0x55), std::nullopt, {}), kDefaultGasEstimate);
    {
        ScopedLogCapture quiet;
        // Calling executor() here creates it, so the cases below run as trials against the genesis
        // state.
        ASSERT_NE(f.app->executor(), nullptr);
    }
    const struct {
        const char* name;
        Address from;
        std::optional<Address> to;
        std::optional<BigInt> value;
        Bytes data;
        std::uint64_t lo, hi;  // the answer lies in [lo, hi]
    } cases[] = {
        // Every trial succeeds: hi falls to 21914 under a 30M gas limit.
        {"transfer", rich, addrOf(0x55), BigInt(1), {}, 31914, 31914},
        // A creation pays 53000 and a zero data byte 4 before any code runs.
        {"creation", rich, std::nullopt, std::nullopt, Bytes{0x00}, 63004, 64504},
        // 100 non-zero data bytes cost 1600 on top of the 21000 base.
        {"call data", rich, addrOf(0x55), std::nullopt, Bytes(100, 0x01), 32600, 34100},
        {"unfunded value", poor, addrOf(0x55), BigInt(1), {}, 200000, 200000},
        {"revert", rich, kReverter, std::nullopt, {}, 200000, 200000},
        // Needs 21000 + 22106 gas: the bisection stops within 1500 above it, plus the margin.
        {"fresh slot", rich, kWriter, std::nullopt, {}, 53106, 54606},
    };
    for (const auto& c : cases) {
        // Each case checks a range rather than a value because the search stops within a
        // tolerance; cases with lo equal to hi are exact.
        const std::uint64_t got = f.app->RPC_EstimateGas(c.from, c.to, c.value, c.data);
        EXPECT_GE(got, c.lo) << c.name;
        EXPECT_LE(got, c.hi) << c.name;
    }
    // Trials leave no trace in the committed state.
    EXPECT_EQ(f.app->RPC_GetBalance(addrOf(0x55)), 0);
}

// With only genesis held, the price is exactly 1 gwei, so the base fee counted there is zero.
// After an empty block 1 is finalized and committed, the price becomes that block's positive base
// fee plus 1 gwei.
TEST(StateQueries, GasPriceIsTheLatestBaseFeePlusOneGwei) {
    Fixture f;
    EXPECT_EQ(f.app->RPC_GasPrice(), BigInt(1'000'000'000));

    abci::FinalizeBlockRequest req;
    req.height = 1;
    req.hash = Bytes(32, 0xab);
    req.time.seconds = 1'700'000'000;
    {
        ScopedLogCapture quiet;
        ASSERT_TRUE(f.app->FinalizeBlock(req).has_value());
        f.app->Commit({});
    }
    auto blocks = f.app->Blocks();
    ASSERT_TRUE(blocks.contains(1));
    ASSERT_TRUE(blocks[1]->BaseFee.has_value());
    EXPECT_GT(*blocks[1]->BaseFee, 0);
    EXPECT_EQ(f.app->RPC_GasPrice(), *blocks[1]->BaseFee + 1'000'000'000);
}

}  // namespace
}  // namespace orvex::app
