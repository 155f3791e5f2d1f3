/*
 * Tests applyMessage and applyTransaction on freshly built states. The fixture sets London
 * defaults: a base fee of 7, a funded sender, and a 100000-gas transaction priced at 10. Each test
 * only edits `pre`, `tx`, `block`, `rev`, `hooks` and `expect`. TearDown then builds and commits
 * the state, applies the message and checks either the rejection or the status, gas and
 * post-state. RejectionTest feeds a table of pre-check failures through the same fixture. A
 * separate test runs three transactions through one pool to check the receipts' running totals.
 */
#include "orvex/core/state_transition.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::core {
namespace {

using evm::Revision;
using evm::StatusCode;

// Test addresses share the first byte 0xaa and differ only in the last.
Address addr(std::uint8_t last) {
    Address a;
    a[0] = 0xaa;
    a[19] = last;
    return a;
}

const Address kSender = addr(1);
const Address kTo = addr(2);
const Address kCoinbase = addr(3);
const uint256 kBalance{1'000'000'000'000ULL};

Bytes code(std::string_view hex) {
    return fromHex(hex).value();
}

// Pre-state of one account. Storage pairs are slot and value.
struct AccountSpec {
    uint256 balance;
    std::uint64_t nonce = 0;
    Bytes code;
    std::vector<std::pair<uint256, uint256>> storage;
};

// Absent optionals are not checked, and only the listed slots are compared.
struct ExpectAccount {
    std::optional<uint256> balance;
    std::optional<std::uint64_t> nonce;
    std::vector<std::pair<uint256, uint256>> storage;
};

/// One transaction on a fresh state: fill `pre`, `tx` (and `block`, `rev`, `hooks`) and
/// `expect`; TearDown applies it and checks the outcome.
class StateTransitionTest : public testing::Test {
protected:
    // Fee cap, tip cap and price are all 10, so with a base fee of 7 the coinbase earns min(10, 10
    // − 7) = 3 per gas.
    StateTransitionTest() {
        block.coinbase = kCoinbase;
        block.number = 1;
        block.timestamp = 1000;
        block.gasLimit = 30'000'000;
        block.baseFee = uint256{7};
        block.chainId = uint256{1};
        pre[kSender] = {kBalance, 0, {}, {}};
        tx.from = kSender;
        tx.to = kTo;
        tx.gasLimit = 100'000;
        tx.gasPrice = tx.gasFeeCap = tx.gasTipCap = uint256{10};
    }

    // Runs after each test body, which only sets fields, so every check happens here.
    void TearDown() override {
        if (HasFatalFailure())
            return;
        auto db = std::make_shared<state::Database>();
        auto st = state::StateDB::open(db, state::kEmptyRoot).value();
        for (const auto& [a, spec] : pre) {
            st->setBalance(a, spec.balance);
            st->setNonce(a, spec.nonce);
            if (!spec.code.empty())
                st->setCode(a, spec.code);
            for (const auto& [k, v] : spec.storage)
                st->setState(a, k, v);
        }
        // Committed root of the pre-state, compared against for rejections that must leave state
        // untouched.
        const Hash preRoot = st->commit(false).value();

        evm::VM vm;
        evm::StateHost host(*st, vm, rev, blockTxContext(block), {});
        // The pool starts at the block gas limit, so pool checks compare against block.gasLimit.
        GasPool gp(block.gasLimit);
        auto res = applyMessage(host, block, tx, gp, hooks);
        if (!expect.error.empty()) {
            ASSERT_FALSE(res) << "applied, want error " << expect.error;
            // Only the prefix is compared, because the message goes on with addresses and numbers.
            EXPECT_TRUE(res.error().message.starts_with(expect.error)) << res.error().message;
            if (expect.unchanged) {
                EXPECT_EQ(gp.gas(), block.gasLimit);
                EXPECT_EQ(st->intermediateRoot(true), preRoot) << "state changed";
            }
            return;
        }
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, expect.status);
        if (expect.gasUsed) {
            EXPECT_EQ(res->usedGas, *expect.gasUsed);
            EXPECT_EQ(gp.gas(), block.gasLimit - *expect.gasUsed);
        }
        // Finalised before the post-state is read, as applyTransaction would do.
        st->finalise(true);
        for (const auto& [a, e] : expect.post) {
            SCOPED_TRACE(hexData(a.view()));
            if (e.balance) {
                EXPECT_EQ(st->getBalance(a), *e.balance)
                    << toDecimal(st->getBalance(a)) << " want " << toDecimal(*e.balance);
            }
            if (e.nonce) {
                EXPECT_EQ(st->getNonce(a), *e.nonce);
            }
            for (const auto& [k, v] : e.storage)
                EXPECT_EQ(st->getState(a, k), v);
        }
    }

    Revision rev = Revision::London;
    BlockContext block;
    std::map<Address, AccountSpec> pre;
    Message tx;
    TransitionHooks hooks;
    struct {
        std::string error;       // prefix of the expected rejection
        bool unchanged = false;  // a rejection that must leave state and gas pool untouched
        StatusCode status = StatusCode::Success;
        std::optional<std::uint64_t> gasUsed;
        std::map<Address, ExpectAccount> post;
    } expect;
};

// gasPrice 9 = min(tip 2 + base 7, cap 100). The sender pays 21000 × 9 + 1000, the coinbase gets
// 21000 × 2, and 21000 × 7 goes to no one.
TEST_F(StateTransitionTest, BaseFeeIsBurnedAndPriorityFeePaid) {
    tx.gasFeeCap = uint256{100};
    tx.gasTipCap = uint256{2};
    tx.gasPrice = uint256{9};  // min(2 + 7, 100)
    tx.value = uint256{1000};
    expect.gasUsed = 21000;
    expect.post[kSender] = {kBalance - uint256{21000 * 9 + 1000}, 1, {}};
    expect.post[kTo] = {uint256{1000}, 0, {}};
    expect.post[kCoinbase] = {uint256{21000 * 2}, 0, {}};
}

// With the recipient set to the coinbase, it gets tip 2 + base 7 = 9 per gas, the full amount the
// sender paid.
TEST_F(StateTransitionTest, BaseFeeRecipientReceivesTheBaseFee) {
    tx.gasFeeCap = uint256{100};
    tx.gasTipCap = uint256{2};
    tx.gasPrice = uint256{9};
    hooks.baseFeeRecipient = kCoinbase;
    expect.gasUsed = 21000;
    expect.post[kSender] = {kBalance - uint256{21000 * 9}, 1, {}};
    expect.post[kCoinbase] = {uint256{21000 * 9}, 0, {}};
}

// The reverted value stays with the sender. 21006 gas is charged at 10 and the coinbase gets 3 per
// gas.
TEST_F(StateTransitionTest, RevertChargesGasAndKeepsTheValue) {
    pre[kTo] = {uint256{}, 0, code("60006000fd"), {}};  // REVERT(0, 0)
    tx.value = uint256{5};
    expect.status = StatusCode::Revert;
    expect.gasUsed = 21000 + 3 + 3;
    expect.post[kSender] = {kBalance - uint256{21006 * 10}, 1, {}};
    expect.post[kTo] = {uint256{}, 0, {}};
    expect.post[kCoinbase] = {uint256{21006 * 3}, 0, {}};
}

// The failing instruction consumes the whole 50000 limit, with no refund.
TEST_F(StateTransitionTest, Push0IsUndefinedUnderLondon) {
    pre[kTo] = {uint256{}, 0, code("5f00"), {}};
    tx.gasLimit = 50'000;
    expect.status = StatusCode::UndefinedInstruction;
    expect.gasUsed = 50'000;
    expect.post[kSender] = {kBalance - uint256{50'000 * 10}, 1, {}};
}

// Two SSTOREs clearing warm-able slots: 21000 + 4 pushes + 2 × (2100 cold + 2900) = 31012 gas.
// London refunds 2 × 4800, capped at 31012 / 5; Berlin 2 × 15000, capped at 31012 / 2.
TEST_F(StateTransitionTest, RefundIsCappedAtAFifthOfGasUsed) {
    // Under London, 31012 / 5 = 6202 is below the 9600 counter, so gas used is 24810.
    pre[kTo] = {uint256{}, 0, code("600060005560006001550000"), {{uint256{0}, uint256{1}},
                                                                  {uint256{1}, uint256{1}}}};
    expect.gasUsed = 31012 - 31012 / 5;
    expect.post[kTo] = {std::nullopt, std::nullopt,
                        {{uint256{0}, uint256{}}, {uint256{1}, uint256{}}}};
}

// Under Berlin there is no base fee, so the London fee checks and tip rule are skipped. 31012 / 2
// = 15506 is below the 30000 counter, so gas used is 15506.
TEST_F(StateTransitionTest, RefundIsCappedAtHalfBeforeLondon) {
    rev = Revision::Berlin;
    block.baseFee.reset();
    pre[kTo] = {uint256{}, 0, code("600060005560006001550000"), {{uint256{0}, uint256{1}},
                                                                  {uint256{1}, uint256{1}}}};
    expect.gasUsed = 31012 - 31012 / 2;
}

TEST_F(StateTransitionTest, CreationDeploysAtTheSenderNonceAddress) {
    tx.to.reset();
    // Init code: MSTORE8(0, 0x2a); RETURN(0, 1).
    tx.data = code("602a60005360016000f3");
    // The address is derived from the sender's nonce 0, the nonce the message was checked against.
    const Address created = evm::StateHost::createAddress(kSender, 0);
    expect.post[kSender] = {std::nullopt, 1, {}};
    expect.post[created] = {uint256{}, 1, {}};
}

// One pre-check failure. `setup` edits the fixture's pre-state, message or block, and `unchanged`
// says the rejection must leave the state and pool as they were.
struct Rejection {
    const char* name;
    void (*setup)(StateTransitionTest&, std::map<Address, AccountSpec>&, Message&, BlockContext&);
    const char* error;
    bool unchanged;
};

class RejectionTest : public StateTransitionTest,
                      public testing::WithParamInterface<Rejection> {};

// Every row is unchanged except IntrinsicGasTooLow: that check runs after gas was taken from the
// pool and the sender.
const Rejection kRejections[] = {
    {"NonceTooHigh", [](auto&, auto&, Message& t, auto&) { t.nonce = 1; }, "nonce too high", true},
    {"NonceTooLow",
     [](auto&, auto& p, Message& t, auto&) {
         p[kSender].nonce = 2;
         t.nonce = 1;
     },
     "nonce too low", true},
    {"NonceMax",
     [](auto&, auto& p, Message& t, auto&) {
         p[kSender].nonce = std::numeric_limits<std::uint64_t>::max();
         t.nonce = std::numeric_limits<std::uint64_t>::max();
     },
     "nonce has max value", true},
    {"SenderWithCode", [](auto&, auto& p, auto&, auto&) { p[kSender].code = code("00"); },
     "sender not an eoa", true},
    {"FeeCapBelowBaseFee",
     [](auto&, auto&, Message& t, auto&) { t.gasPrice = t.gasFeeCap = t.gasTipCap = uint256{6}; },
     "max fee per gas less than block base fee", true},
    {"TipAboveFeeCap",
     [](auto&, auto&, Message& t, auto&) {
         t.gasFeeCap = uint256{10};
         t.gasTipCap = uint256{11};
     },
     "max priority fee per gas higher than max fee per gas", true},
    {"InsufficientFunds",
     [](auto&, auto& p, Message& t, auto&) {
         // The balance exactly covers 100000 × 10, so a value of 1 pushes the requirement past it.
         p[kSender].balance = uint256{100'000 * 10};
         t.value = uint256{1};
     },
     "insufficient funds for gas * price + value", true},
    {"GasLimitReached", [](auto&, auto&, auto&, BlockContext& b) { b.gasLimit = 99'999; },
     "gas limit reached", true},
    {"IntrinsicGasTooLow", [](auto&, auto&, Message& t, auto&) { t.gasLimit = 20'999; },
     "intrinsic gas too low", false},
};

// The body only configures the fixture; TearDown applies the message and checks the rejection.
TEST_P(RejectionTest, Rejects) {
    const Rejection& r = GetParam();
    r.setup(*this, pre, tx, block);
    expect.error = r.error;
    expect.unchanged = r.unchanged;
}

INSTANTIATE_TEST_SUITE_P(Checks, RejectionTest, testing::ValuesIn(kRejections),
                         [](const testing::TestParamInfo<Rejection>& p) {
                             // The row's name becomes the test name suffix.
                             return std::string(p.param.name);
                         });

// Three transactions through one gas pool: receipts carry the running gas total.
TEST(ApplyTransaction, CumulativeGasAcrossABlock) {
    auto db = std::make_shared<state::Database>();
    auto st = state::StateDB::open(db, state::kEmptyRoot).value();
    st->setBalance(kSender, kBalance);
    st->commit(false).value();

    BlockContext block;
    block.coinbase = kCoinbase;
    block.number = 5;
    block.gasLimit = 1'000'000;
    block.baseFee = uint256{7};
    block.chainId = uint256{1};
    evm::VM vm;
    evm::StateHost host(*st, vm, Revision::London, blockTxContext(block), {});
    GasPool gp(block.gasLimit);
    std::uint64_t cumulative = 0;

    // Data of n non-zero bytes and two zero bytes costs 16n + 8 on top of 21000.
    auto data = [](std::size_t nonZero) {
        Bytes d(nonZero, 0x01);
        d.push_back(0);
        d.push_back(0);
        return d;
    };
    // Costs: 21000; 21000 + 16 × 1812 + 8 = 50000; 21000 + 16 × 562 + 8 = 30000. The running
    // totals are 21000, 71000 and 101000.
    const std::vector<Bytes> payloads = {{}, data(1812), data(562)};
    const std::uint64_t wantCumulative[] = {21000, 71000, 101000};
    for (std::uint32_t i = 0; i < payloads.size(); ++i) {
        Message m;
        m.from = kSender;
        m.to = kTo;
        // Nonces follow 0, 1, 2 because each applied call raises the sender's nonce by one.
        m.nonce = i;
        m.gasLimit = 200'000;
        m.gasPrice = m.gasFeeCap = m.gasTipCap = uint256{10};
        m.data = payloads[i];
        TxInfo info;
        info.type = 2;
        info.hash[0] = static_cast<std::uint8_t>(i + 1);
        info.index = i;
        auto r = applyTransaction(host, block, m, info, gp, cumulative);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->cumulativeGasUsed, wantCumulative[i]);
        EXPECT_EQ(r->status, kReceiptStatusSuccessful);
        EXPECT_EQ(r->txIndex, i);
        EXPECT_EQ(r->blockNumber, 5u);
        EXPECT_EQ(r->effectiveGasPrice, uint256{10});
        EXPECT_FALSE(r->contractAddress);
    }
    EXPECT_EQ(cumulative, 101000u);
    EXPECT_EQ(gp.gas(), block.gasLimit - 101000);
    // One nonce increase per applied call.
    EXPECT_EQ(st->getNonce(kSender), 3u);
}

}  // namespace
}  // namespace orvex::core
