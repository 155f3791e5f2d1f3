// The fee split and the validator registry inside real blocks: the deposits move value in the
// block's own state, and the registry's answer decides InitChain's validators and the coinbase.

#include <algorithm>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"

namespace orvex::app {
namespace {

using testing::signedTx;
using testing::testAddress;
using testing::Vars;

// Distinct test addresses: the first byte is 0xc0, n sits in the last two bytes big-endian, and
// the rest is zero.
Address at(std::uint16_t n) {
    Address a;
    a[0] = 0xc0;
    a[18] = static_cast<std::uint8_t>(n >> 8);
    a[19] = static_cast<std::uint8_t>(n);
    return a;
}

const Address kAcceptor = at(1);      // no code: takes any deposit
const Address kReverter = at(2);      // reverts every call
const Address kRegistry = at(3);      // one validator with power 10, one with power 0
const Address kBadRegistry = at(4);   // answers a truncated array
const Address kDupRegistry = at(5);   // the same key twice
// Neither kAcceptor nor kNoCode gets an account in the genesis below, so calls to them find no
// code.
const Address kNoCode = at(6);
const Address kStagedRegistry = at(7);  // changes its answer with the block number
// Every registry answer lists kOperator, so it becomes the coinbase whenever a listed key
// proposes.
const Address kOperator = at(0x0b);

// A key of 32 identical bytes b; the same byte selects the validator in answer() and the proposer
// in proposerOf().
Hash consensusKey(std::uint8_t b) {
    Hash k;
    k.bytes.fill(b);
    return k;
}

// Appends v as one 32-byte word: 24 zero bytes, then its eight bytes, most significant first.
void putWord(Bytes& out, std::uint64_t v) {
    out.resize(out.size() + 24, 0);
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

/// getActiveValidators' answer listing (key byte, power) pairs, all for kOperator.
Bytes answer(std::initializer_list<std::pair<std::uint8_t, std::uint32_t>> vals) {
    // The answer is laid out as a dynamic array: an offset word of 32, the element count, then
    // eight words (256 bytes) per entry. Each entry holds kOperator left-padded to a word, the
    // 32-byte key, and six words beginning with the power. One entry thus takes 64 + 256 = 320
    // bytes.
    Bytes out;
    putWord(out, 32);
    putWord(out, vals.size());
    for (const auto& [k, power] : vals) {
        out.resize(out.size() + 12, 0);
        out.insert(out.end(), kOperator.begin(), kOperator.end());
        const Hash key = consensusKey(k);
        out.insert(out.end(), key.begin(), key.end());
        for (const std::uint64_t w : {std::uint64_t{power}, std::uint64_t{5}, std::uint64_t{1},
                                      std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}})
            putWord(out, w);
    }
    return out;
}

/// Code that answers every call with `data` (CODECOPY of its own tail, then RETURN).
std::string returning(const Bytes& data) {
    // The data size goes in as two bytes, high then low, so the data must stay under 65536 bytes.
    const auto n = static_cast<std::uint8_t>(data.size() >> 8);
    const auto m = static_cast<std::uint8_t>(data.size());
    // The answer is appended straight after this fixed 12-byte prefix; the prefix length and the
    // tail it copies have to stay in step.
    Bytes code = {0x61, n, m, 0x80, 0x60, 0x0c, 0x60, 0x00, 0x39, 0x60, 0x00, 0xf3};
    code.insert(code.end(), data.begin(), data.end());
    return hexData(code);
}

/// Code that answers `stages[i].second` while the block number is below `stages[i].first`, and
/// the last stage's data after that.
std::string staged(const std::vector<std::pair<std::uint8_t, Bytes>>& stages) {
    // Each check emits 4 + 3 + 1 = 8 bytes and each return block 1 + 3 + 3 + 3 + 3 + 3 = 16,
    // matching what is pushed below. Jump targets and data offsets are computed from these sizes.
    constexpr std::size_t kCheck = 8, kReturn = 16;
    // The last stage needs no check, because its threshold is never read; stages must not be
    // empty.
    const std::size_t checks = stages.size() - 1;
    Bytes code;
    auto push2 = [&](std::size_t v) {
        code.insert(code.end(), {0x61, static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)});
    };
    for (std::size_t i = 0; i < checks; ++i) {
        code.insert(code.end(), {0x60, stages[i].first, 0x43, 0x10});  // number < threshold
        // Check i jumps to return block i + 1, which holds stages[i]'s data, because block 0 is
        // the fall-through for the last stage. With four stages the checks take 24 bytes, check 0
        // jumps to 24 + 16 = 40, and the data starts at 24 + 64 = 88.
        push2(checks * kCheck + (i + 1) * kReturn);
        code.push_back(0x57);  // JUMPI
    }
    std::size_t data = checks * kCheck + stages.size() * kReturn;
    // The last stage's block comes first: the checks fall through into it.
    std::vector<const Bytes*> blocks = {&stages.back().second};
    for (std::size_t i = 0; i < checks; ++i)
        blocks.push_back(&stages[i].second);
    // Each block copies its n data bytes from offset data into memory 0 and returns them; data
    // advances so that the tails line up in block order.
    for (const Bytes* b : blocks) {
        const std::size_t n = b->size();
        code.push_back(0x5b);  // JUMPDEST
        push2(n);
        push2(data);
        code.insert(code.end(), {0x60, 0x00, 0x39});  // CODECOPY
        push2(n);
        code.insert(code.end(), {0x60, 0x00, 0xf3});  // RETURN
        data += n;
    }
    // The tails follow in the same order as the blocks, which matches the offsets used above.
    for (const Bytes* b : blocks)
        code.insert(code.end(), b->begin(), b->end());
    return hexData(code);
}

// One genesis alloc entry: the account at a with zero balance and the given code.
std::string account(const Address& a, const std::string& code) {
    return "\"" + hexData(a) + R"(": {"balance": "0", "code": ")" + code + "\"}";
}

const std::string& genesisPath() {
    // Built once per process and shared by every App in this file.
    static const std::string path = [] {
        // The single-entry answer is 320 bytes; dropping its last byte gives the 319 bytes named
        // in the truncated-answer log line.
        Bytes bad = answer({{1, 10}});
        bad.resize(bad.size() - 1);
        // testAddress(1) is funded so it can sign the test transactions. The staged registry
        // answers (1,10),(2,5) below block 2, then (1,12),(2,0),(3,1) below 3, nothing below 4,
        // and (3,1) from then on.
        return testing::writeLondonGenesis(
            "rewards",
            "\"" + hexData(testAddress(1)) + R"(": {"balance": "1000000000000000000000"}, )" +
                account(kReverter, "0x60006000fd") + ", " +
                account(kRegistry, returning(answer({{1, 10}, {2, 0}}))) + ", " +
                account(kBadRegistry, returning(bad)) + ", " +
                account(kDupRegistry, returning(answer({{1, 10}, {3, 4}, {1, 7}}))) + ", " +
                account(kStagedRegistry, staged({{2, answer({{1, 10}, {2, 5}})},
                                                 {3, answer({{1, 12}, {2, 0}, {3, 1}})},
                                                 {4, Bytes{}},
                                                 {0, answer({{3, 1}})}})));
    }();
    return path;
}

struct App : testing::TestApp {
    explicit App(Vars vars) : TestApp(testing::appVars(genesisPath(), std::move(vars))) {}
    // Finalizes and commits one block whose hash is 32 copies of the height's low byte. A failed
    // finalize fails the test and yields an empty response, so the caller can go on.
    abci::FinalizeBlockResponse finalize(std::int64_t height,
                                         std::vector<Bytes> txs,
                                         std::int64_t time,
                                         Bytes proposer = {}) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.txs = std::move(txs);
        req.hash = Bytes(32, static_cast<std::uint8_t>(height));
        req.time.seconds = time;
        req.proposerAddress = std::move(proposer);
        auto r = app->FinalizeBlock(req);
        EXPECT_TRUE(r);
        app->Commit({});
        return r ? std::move(*r) : abci::FinalizeBlockResponse{};
    }
};

// The CometBFT address of consensusKey(keyByte), used as the block proposer; the dereference
// assumes the conversion succeeds.
Bytes proposerOf(std::uint8_t keyByte) {
    return tendermintAddressFromKey(consensusKey(keyByte))->toBytes();
}

TEST(FeeSplit, DepositsMoveSharesInsideTheBlock) {
    struct Case {
        const char* name;
        Address validatorContract;
        std::int64_t delay;
    };
    // Three cases: both shares paid at once, the validator deposit reverting, and base-fee shares
    // held back for three seconds.
    const Case cases[] = {{"immediate", kAcceptor, 0},
                          {"validator contract reverts", kReverter, 0},
                          {"held back", kAcceptor, 3}};
    constexpr std::int64_t t = 1'700'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Address sentinel = at(0x51);
        App a({{"ORVEX_VALIDATOR_REGISTRY", hexData(kRegistry)},
               {"ORVEX_SENTINEL_REWARDS", hexData(sentinel)},
               {"ORVEX_VALIDATOR_REWARDS", hexData(c.validatorContract)},
               {"ORVEX_BASEFEE_DELAY_SEC", std::to_string(c.delay)}});
        ASSERT_TRUE(a.app->InitChain({}));
        ScopedLogCapture cap;
        const auto r = a.finalize(1, {signedTx(1, 0).encode(), signedTx(1, 1).encode()}, t,
                                  proposerOf(1));
        ASSERT_EQ(r.txResults.size(), 2u);
        const auto rec = a.app->RPC_GetBlockByNumber(1);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->Miner, kOperator);  // the proposer's operator is the coinbase
        // Two plain transfers at 21000 gas each with a 1-wei tip cap make the tips equal to the
        // gas used.
        const BigInt gas = 2 * 21000;
        const BigInt base = *rec->BaseFee * gas;
        const BigInt tips = gas;  // tip cap 1 wei
        // The expected shares assume an 8000 bps sentinel cut of base fee and tips; the validator
        // contract gets the base-fee remainder and nothing of the tips.
        const BigInt baseSentinel = base * 8000 / 10000;
        const BigInt tipSentinel = tips * 8000 / 10000;
        const BigInt validatorShare = base - baseSentinel;
        const BigInt collected = base + tips;

        // Only the accepting contract with no delay receives its share in block 1; a reverted
        // deposit leaves the share with the coinbase.
        const bool validatorPaid = c.validatorContract == kAcceptor && c.delay <= 0;
        // A held-back case shows only the tip share at first, because tips are never delayed.
        EXPECT_EQ(a.app->RPC_GetBalance(sentinel),
                  tipSentinel + (c.delay <= 0 ? baseSentinel : BigInt(0)));
        EXPECT_EQ(a.app->RPC_GetBalance(c.validatorContract),
                  validatorPaid ? validatorShare : BigInt(0));
        // Whatever the contracts did not receive stays with the coinbase, so its balance is the
        // fees collected minus both contract balances.
        EXPECT_EQ(a.app->RPC_GetBalance(kOperator),
                  collected - a.app->RPC_GetBalance(sentinel) -
                      a.app->RPC_GetBalance(c.validatorContract));
        if (c.validatorContract == kReverter) {
            const auto lines = cap.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "[fees] validator base deposit error: validator reward call: "
                                "execution reverted"),
                      lines.end());
        }
        if (c.delay > 0) {
            EXPECT_EQ(a.app->rewardLedger().pendingSentinelRewards().size(), 1u);
            // One second before the unlock time nothing is paid, so the validator entry still
            // waits; at exactly t + delay both lists empty and both shares arrive.
            a.finalize(2, {}, t + c.delay - 1, proposerOf(1));
            EXPECT_EQ(a.app->rewardLedger().pendingValidatorRewards().size(), 1u);
            a.finalize(3, {}, t + c.delay, proposerOf(1));
            EXPECT_TRUE(a.app->rewardLedger().pendingSentinelRewards().empty());
            EXPECT_TRUE(a.app->rewardLedger().pendingValidatorRewards().empty());
            EXPECT_EQ(a.app->RPC_GetBalance(sentinel), tipSentinel + baseSentinel);
            EXPECT_EQ(a.app->RPC_GetBalance(kAcceptor), validatorShare);
        }
    }
}

// The block's first transaction pays its builder's bid to the coinbase; the sentinel contract
// takes its share of it in the same block, on top of its fee shares, from height 1 on.
TEST(FeeSplit, BuilderPaymentShareGoesToTheSentinel) {
    // A 1-coin transfer from the test account to the coinbase is the bid counted as builder
    // payment.
    core::TxData d = signedTx(1, 0).inner();
    d.to = kOperator;
    d.value = uint256(1'000'000'000'000'000'000ull);  // 1 coin
    const Bytes bid =
        core::signTransaction(std::move(d), core::Signer::london(uint256(1)), testing::testKey(1))
            ->encode();
    const Address sentinel = at(0x52);
    BigInt received[2];
    // The same block is built once with PBS optional and once with it required. Only the required
    // run counts the bid as builder payment, so the two sentinel balances differ by that share
    // alone.
    for (const bool required : {false, true}) {
        App a({{"ORVEX_VALIDATOR_REGISTRY", hexData(kRegistry)},
               {"ORVEX_SENTINEL_REWARDS", hexData(sentinel)},
               {"ORVEX_BASEFEE_DELAY_SEC", "0"},
               {"ORVEX_PBS_REQUIRED", required ? "true" : "false"}});
        ASSERT_TRUE(a.app->InitChain({}));
        ScopedLogCapture cap;
        // The bid must succeed, and neither run may log a [fees] line.
        ASSERT_EQ(a.finalize(1, {bid}, 1'700'000'000, proposerOf(1)).txResults.at(0).code, 0u);
        for (const auto& line : cap.lines())
            EXPECT_FALSE(line.starts_with("[fees]")) << line;
        // received is indexed by the bool: 0 for the optional run, 1 for the required one.
        received[required] = a.app->RPC_GetBalance(sentinel);
    }
    // 1e18 × 2000 / 10000 = 2e17 wei.
    EXPECT_EQ(received[1] - received[0], BigInt("200000000000000000"));  // 2000 bps
}

TEST(ValidatorRegistry, InitChainAndRefresh) {
    struct Case {
        const char* name;
        Address registry;
        std::vector<std::pair<std::uint8_t, std::int64_t>> validators;
        const char* logged;  // the refresh failure logged, if any
    };
    // A power 0 entry is dropped. For a repeated key the later power wins, but the key keeps its
    // first position. A registry without code gives an empty set and logs nothing. A revert or an
    // undecodable answer is logged and also gives an empty set.
    const Case cases[] = {
        {"power 0 left out", kRegistry, {{1, 10}}, nullptr},
        {"later duplicate wins", kDupRegistry, {{1, 7}, {3, 4}}, nullptr},
        {"no code", kNoCode, {}, nullptr},
        {"reverts", kReverter, {},
         "[init] validator refresh failed: registry call: execution reverted"},
        {"truncated answer", kBadRegistry, {},
         "[init] validator refresh failed: unpack getActiveValidators: array of 1 elements in 319 "
         "bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App a({{"ORVEX_VALIDATOR_REGISTRY", hexData(c.registry)}});
        ScopedLogCapture cap;
        const auto init = a.app->InitChain({});
        ASSERT_TRUE(init);
        std::vector<abci::ValidatorUpdate> want;
        for (const auto& [k, p] : c.validators)
            want.push_back({abci::PubKeyType::Ed25519, consensusKey(k).toBytes(), p});
        EXPECT_EQ(init->validators, want);
        const auto lines = cap.lines();
        if (c.logged != nullptr) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
        }
        // The app's own set matches what InitChain reported.
        EXPECT_EQ(a.app->validatorSet().size(), c.validators.size());
        // An unchanged registry reports nothing after a block; failures are logged only.
        const auto r = a.finalize(1, {}, 1'700'000'000, proposerOf(1));
        EXPECT_TRUE(r.validatorUpdates.empty());
    }
}

TEST(ValidatorRegistry, ChangesReachCometBFTAsUpdates) {
    // Each block re-reads the staged registry, and only the differences from the current set come
    // back as updates.
    App a({{"ORVEX_VALIDATOR_REGISTRY", hexData(kStagedRegistry)}});
    auto upd = [](std::uint8_t k, std::int64_t p) {
        return abci::ValidatorUpdate{abci::PubKeyType::Ed25519, consensusKey(k).toBytes(), p};
    };
    using U = std::vector<abci::ValidatorUpdate>;
    // InitChain reads the first stage.
    EXPECT_EQ(a.app->InitChain({})->validators, (U{upd(1, 10), upd(2, 5)}));
    // Block 1 still reads the first stage, so nothing changes. Block 2's updates come in answer
    // order, with the removal of key 2 last.
    EXPECT_EQ(a.finalize(1, {}, 1'700'000'001).validatorUpdates, U{});
    // Re-powered, removed (power 0 in the registry) and added in one answer.
    EXPECT_EQ(a.finalize(2, {}, 1'700'000'002).validatorUpdates,
              (U{upd(1, 12), upd(3, 1), upd(2, 0)}));
    // An empty answer would leave CometBFT without validators: refused, the set kept.
    {
        ScopedLogCapture cap;
        // Key 3 joined in block 2, so it can propose here.
        EXPECT_EQ(a.finalize(3, {}, 1'700'000'003, proposerOf(3)).validatorUpdates, U{});
        const auto lines = cap.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[validators] refresh failed: registry lists no active validator; "
                            "keeping the current set"),
                  lines.end());
        // Keys 1 and 3 from block 2's answer remain.
        EXPECT_EQ(a.app->validatorSet().size(), 2u);
    }
    // Block 4 reads the last stage, (3,1): key 1 leaves with power 0, and key 3 at unchanged power
    // reports nothing.
    EXPECT_EQ(a.finalize(4, {}, 1'700'000'004, proposerOf(3)).validatorUpdates, U{upd(1, 0)});
    // Block 4's proposer was found in the set kept through the refused answer.
    EXPECT_EQ(a.app->RPC_GetBlockByNumber(4)->Miner, kOperator);
}

}  // namespace
}  // namespace orvex::app
