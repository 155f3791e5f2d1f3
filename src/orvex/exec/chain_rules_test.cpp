// The chain's engine rules as the executor drives them: the native minter and its activation,
// the precompile code view, stable-gas settlement and the base fee paid to the coinbase.

#include <gtest/gtest.h>

#include <string>

#include "orvex/core/stable_gas.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/chain_extensions.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/evm/native_minter.hpp"
#include "orvex/exec/embedded_exec.hpp"
#include "support/exec_test_fixture.hpp"

namespace orvex::exec {
namespace {

using namespace testing_support;

const uint256 kEther{1'000'000'000'000'000'000ULL};
// Each minter contract is built by minterCaller with a different call opcode: 0xf1 CALL, 0xf4
// DELEGATECALL, 0xfa STATICCALL and 0xf2 CALLCODE, as the constructor sets up.
const Address kCallMinter = contractAddr(0x21);
const Address kDelegateMinter = contractAddr(0x22);
const Address kStaticMinter = contractAddr(0x23);
const Address kCallCodeMinter = contractAddr(0x24);
const Address kPaymasterAddr = contractAddr(0x30);
const Address kRecipient = lowAddr(0x7777);

// A selector plus two words makes 68 bytes; a smaller size cuts the input short (67 is the "short
// input" case) and a larger one pads it with 0xab (100 is "extra input").
Bytes mintInput(const Address& to, const uint256& amount, std::size_t size = 68) {
    Bytes in = concat({code("40c10f19"), addrWord(to), word(amount)});
    in.resize(size, 0xab);
    return in;
}

class ChainRulesTest : public ExecFixture {
protected:
    ChainRulesTest() {
        // The minter is active from block 5, so cases at height 4 see an empty account.
        extraConfig = R"(, "orvexNativeMinterBlock": 5)";
        alloc[keyAddr(1)] = {kEther * uint256{100}, {}, 0, {}};
        alloc[kCallMinter] = {uint256{}, minterCaller(0xf1), 0, {}};
        alloc[kDelegateMinter] = {uint256{}, minterCaller(0xf4), 0, {}};
        alloc[kStaticMinter] = {uint256{}, minterCaller(0xfa), 0, {}};
        alloc[kCallCodeMinter] = {uint256{}, minterCaller(0xf2), 0, {}};
        // The code probe is the target of codeView; the reverter is the destination of the
        // reverting stable-gas case.
        alloc[contractAddr(3)] = {uint256{}, kCodeProbe, 0, {}};
        alloc[contractAddr(1)] = {uint256{}, kReverter, 0, {}};
        alloc[kPaymasterAddr] = {uint256{}, kPaymaster, 0, {}};
    }

    /// Runs one transaction in block `height` and commits; returns its receipt.
    core::Receipt runInBlock(std::uint64_t height, const core::Transaction& tx) {
        // Timestamps are 1000 + height, so each block's time is distinct.
        EXPECT_TRUE(exec->BeginBlock(height, 1000 + height));
        auto r = exec->ApplyTxDecoded(tx);
        EXPECT_TRUE(r) << r.error().message;
        EXPECT_TRUE(exec->CommitBlock());
        // On failure a default receipt is returned, and the caller's checks then fail instead of
        // crashing.
        return r.value_or(core::Receipt{});
    }

    /// [EXTCODESIZE, EXTCODEHASH] of `a` as a reader sees it over the last committed block.
    std::pair<uint256, Hash> codeView(const Address& a) {
        auto out = exec->StaticCall(keyAddr(1), contractAddr(3), addrWord(a), 0);
        EXPECT_TRUE(out);
        // A failed call or an output that is not two words gives the zero pair, which matches only
        // the "missing account" expectations.
        if (!out || out->size() != 64)
            return {};
        return {uint256::fromBigEndian(BytesView(*out).subspan(0, 32)),
                Hash::fromRight(BytesView(*out).subspan(32, 32))};
    }
};

TEST_F(ChainRulesTest, NativeMinterCallers) {
    // Gas between the two GAS readings: the pushes (20 with a value word, 17 without), the
    // cold access 2600, what the callee consumed (5000, or all 10000 on failure) and GAS (2).
    struct Case {
        const char* name;
        Address controller;
        Address target;
        std::size_t inputSize;
        uint256 amount;
        std::uint64_t height;
        bool callOk;
        bool minted;
        std::uint64_t gasSpent;
    };
    const uint256 amt = kEther;
    // Worked from the comment above: CALL with a value word gives 20 + 2600 + 5000 + 2 = 7622;
    // failure gives 20 + 2600 + 10000 + 2 = 12622; DELEGATECALL or STATICCALL without one gives 17
    // + 2600 + 5000 + 2 = 7619; before activation the callee is empty and uses nothing, so 20 +
    // 2600 + 2 = 2622.
    const Case cases[] = {
        {"controller mints", kCallMinter, kCallMinter, 68, amt, 5, true, true, 7622},
        {"another contract", kStaticMinter, kCallMinter, 68, amt, 5, false, false, 12622},
        {"delegating proxy is the caller", kDelegateMinter, kDelegateMinter, 68, amt, 5, true,
         true, 7619},
        {"not the proxy's caller", keyAddr(1), kDelegateMinter, 68, amt, 5, false, false, 12619},
        {"static call mints", kStaticMinter, kStaticMinter, 68, amt, 6, true, true, 7619},
        {"callcode from the controller", kCallCodeMinter, kCallCodeMinter, 68, amt, 5, true, true,
         7622},
        {"short input", kCallMinter, kCallMinter, 67, amt, 5, false, false, 12622},
        {"extra input ignored", kCallMinter, kCallMinter, 100, amt, 5, true, true, 7622},
        {"amount zero", kCallMinter, kCallMinter, 68, uint256{}, 5, true, false, 7622},
        {"controller unset", Address{}, kCallMinter, 68, amt, 5, false, false, 12622},
        {"before activation: empty account", kCallMinter, kCallMinter, 68, amt, 4, true, false,
         2622},
    };
    // Each case starts a fresh executor with its own controller and drops it at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.SetOrvexEmissionController(c.controller);
        start();
        const core::Receipt r =
            runInBlock(c.height, callTx(1, 0, c.target, mintInput(kRecipient, c.amount, c.inputSize)));
        // The transaction succeeds even when the minter call fails; the failure shows only in slot
        // 0.
        EXPECT_EQ(r.status, 1u);
        auto st = committed();
        EXPECT_EQ(st->getState(c.target, uint256{0}), uint256{c.callOk ? 1u : 0u});
        EXPECT_EQ(st->getState(c.target, uint256{1}), uint256{c.gasSpent});
        EXPECT_EQ(st->getBalance(kRecipient), c.minted ? c.amount : uint256{});
        exec.reset();
    }
}

TEST_F(ChainRulesTest, MinterErrorsAndGas) {
    // A bare minter: 5000 gas for any input, and Run without a host always fails.
    const evm::NativeMinter m(kCallMinter);
    EXPECT_EQ(m.RequiredGas({}), 5000);
    EXPECT_EQ(m.Run({}).error().message, "NativeMinter: stateful only");
    evm::ChainHostExtensions ext;
    ext.add(evm::kNativeMinterAddress, std::make_shared<evm::NativeMinter>(kCallMinter));
    EXPECT_EQ(evm::kNativeMinterAddress, lowAddr(0x0801));
    EXPECT_TRUE(ext.isExtraPrecompile(lowAddr(0x0801)));
    EXPECT_FALSE(ext.isExtraPrecompile(lowAddr(0x0001)));

    // The executor's host keeps the error text of a failed run.
    auto db = std::make_shared<state::Database>();
    auto st = state::StateDB::open(db, state::kEmptyRoot).value();
    evm::VM vm;
    evm::StateHost host(*st, vm, evm::Revision::London, {}, {}, &ext);
    struct Case {
        Address caller;
        std::size_t size;
        std::int64_t gas;
        const char* err;
    };
    // Every failure uses up all the gas and leaves its text in lastError; 4999 is one short of the
    // 5000 required.
    for (const Case& c : {Case{kDelegateMinter, 68, 6000, "NativeMinter: unauthorized caller"},
                          Case{kCallMinter, 67, 6000, "NativeMinter: short input"},
                          Case{kCallMinter, 68, 4999, "out of gas"}}) {
        const Bytes in = mintInput(kRecipient, kEther, c.size);
        auto r = ext.runExtraPrecompile(host, evm::kNativeMinterAddress, in, c.gas, c.caller);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.gasLeft, 0);
        ASSERT_TRUE(ext.lastError().has_value());
        EXPECT_EQ(ext.lastError()->message, c.err);
    }
    // 6000 - 5000 = 1000 gas left after a successful mint.
    auto r = ext.runExtraPrecompile(host, evm::kNativeMinterAddress, mintInput(kRecipient, kEther),
                                    6000, kCallMinter);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.gasLeft, 1000);
    EXPECT_EQ(st->getBalance(kRecipient), kEther);
}

TEST_F(ChainRulesTest, PrecompileCodeViewAndMinterActivation) {
    start();
    const Hash emptyCode = crypto::keccak256(BytesView{});
    // Heights 4 and 5 sit on each side of the minter's activation at 5.
    for (std::uint64_t height : {4u, 5u}) {
        ASSERT_TRUE(exec->BeginBlock(height, 100 + height));
        ASSERT_TRUE(exec->CommitBlock());
        SCOPED_TRACE(height);
        // ecrecover looks like a one-byte contract at every height.
        EXPECT_EQ(codeView(lowAddr(1)), std::make_pair(uint256{1}, emptyCode));
        EXPECT_EQ(codeView(lowAddr(9)), std::make_pair(uint256{1}, emptyCode));
        // An ordinary missing account stays standard.
        EXPECT_EQ(codeView(lowAddr(0x0a)), std::make_pair(uint256{}, Hash{}));
        // The minter only from its height.
        if (height < 5)
            EXPECT_EQ(codeView(lowAddr(0x0801)), std::make_pair(uint256{}, Hash{}));
        else
            EXPECT_EQ(codeView(lowAddr(0x0801)), std::make_pair(uint256{1}, emptyCode));
    }
}

using ChainRulesDeathTest = ChainRulesTest;

TEST_F(ChainRulesDeathTest, ForkOrderStopsTheProgram) {
    // Enabling the stable-gas type before the native minter makes NewEmbeddedExec exit with code 1
    // and this message.
    extraConfig = R"(, "orvexTxTypeStableGasBlock": 100, "orvexNativeMinterBlock": 200)";
    ExecConfig c;
    c.GenesisPath = writeGenesis();
    EXPECT_EXIT((void)EmbeddedExec::NewEmbeddedExec(c), testing::ExitedWithCode(1),
                "unsupported fork ordering: orvexNativeMinterBlock enabled at block 200, but "
                "orvexTxTypeStableGasBlock enabled at block 100");
}

// Stable gas.

struct StableCase {
    const char* name;
    std::uint64_t gas;
    std::uint64_t unitsMax;
    std::uint64_t height;  // the V2 checks apply from 10
    int paymaster;         // 0 none, 1 deployed, 2 an account without code
    const char* err;       // prefix of the rejection; null = included
};

class StableGasTest : public ChainRulesTest {
protected:
    StableGasTest() {
        // V2 checks apply from block 10; block 9 is before them.
        extraConfig = R"(, "orvexStableGasV2Block": 10)";
        // Slots the paymaster writes start non-zero so the settle call fits its 60 000 gas.
        for (const std::uint64_t sel : {0x7906bc43ULL, 0xe221bd65ULL})
            for (std::uint64_t i = 0; i < 3; ++i)
                alloc[kPaymasterAddr].storage[uint256{sel + i}] = uint256{1};
        alloc[kPaymasterAddr].storage[uint256{0xff}] = uint256{1};
    }

    core::Transaction stableTx(std::uint64_t gas, std::uint64_t unitsMax, Bytes permit,
                               const Address& to) const {
        core::TxData d;
        d.type = core::TxType::StableGas;
        // A tip of 1 gwei under a 5 gwei cap.
        d.gasTipCap = uint256{1'000'000'000};
        d.gasFeeCap = uint256{5'000'000'000};
        d.gas = gas;
        d.to = to;
        d.token = lowAddr(0x70c0);
        d.maxTokenAmt = uint256{123456};
        d.permit = std::move(permit);
        d.gasUnitsMax = unitsMax;
        return sign(d, 5);  // keyAddr(5) holds no native coin
    }
};

TEST_F(StableGasTest, UnitsAndPaymasterChecks) {
    // For a 100000 limit, units from 100000 to 110000 are accepted. A limit of 5 passes the units
    // check and then fails the 21000 intrinsic gas. A limit near 2^64 overflows when 10% is added.
    const StableCase cases[] = {
        {"units = limit", 100000, 100000, 10, 1, nullptr},
        {"units = limit + 10%", 100000, 110000, 10, 1, nullptr},
        {"units below limit", 100000, 99999, 10, 1, "stable gas units max below tx gas limit"},
        {"units above limit + 10%", 100000, 110001, 10, 1,
         "stable gas units max exceeds tx gas limit +10%"},
        {"units zero", 100000, 0, 10, 1, "stable gas units max is zero"},
        {"limit 5, units 5: passes, then intrinsic gas", 5, 5, 10, 1, "intrinsic gas too low"},
        {"limit near 2^64", ~0ULL - 5, ~0ULL - 5, 10, 1, "stable gas units max overflow"},
        {"paymaster unset", 100000, 100000, 10, 0, "stable gas paymaster not configured"},
        {"paymaster without code", 100000, 100000, 10, 2, "stable gas paymaster not deployed"},
        {"before V2: nothing checked, nothing paid", 100000, 0, 9, 0, nullptr},
        {"before V2: empty paymaster skipped", 100000, 0, 9, 2, nullptr},
    };
    for (const StableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The system config is reset each case so a paymaster set by an earlier case does not
        // carry over.
        system = {};
        if (c.paymaster == 1)
            system.SetOrvexProtocolPaymaster(kPaymasterAddr);
        else if (c.paymaster == 2)
            system.SetOrvexProtocolPaymaster(lowAddr(0x5555));
        start();
        ASSERT_TRUE(exec->BeginBlock(c.height, 100));
        auto r = exec->ApplyTxDecoded(stableTx(c.gas, c.unitsMax, {}, keyAddr(6)));
        if (c.err != nullptr) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message.starts_with(c.err)) << r.error().message;
            // A rejected transaction adds no gas to the open block.
            EXPECT_EQ(exec->hdr()->gasUsed, 0u);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->status, 1u);
            EXPECT_EQ(r->gasUsed, 21000u);
            EXPECT_EQ(r->type, core::kStableGasTxType);
        }
        ASSERT_TRUE(exec->CommitBlock());
        auto st = committed();
        // The sender stays at zero in every case; its nonce moves only when the transaction is
        // included.
        EXPECT_EQ(st->getBalance(keyAddr(5)), uint256{});
        EXPECT_EQ(st->getBalance(genesisCoinbase), uint256{});  // no native fee either way
        EXPECT_EQ(st->getNonce(keyAddr(5)), c.err ? 0u : 1u);
        exec.reset();
    }
}

TEST_F(StableGasTest, PrepayAndSettleCalls) {
    const Bytes permit = code("010203");
    struct Case {
        const char* name;
        Address to;
        bool prepayReverts;
        std::uint64_t status;
    };
    for (const Case& c : {Case{"transfer", keyAddr(6), false, 1},
                          Case{"execution reverts: settle still runs", contractAddr(1), false, 0},
                          Case{"prepay reverts: rejected", keyAddr(6), true, 0}}) {
        SCOPED_TRACE(c.name);
        // Alloc is changed only in this last case, so the earlier cases start without slot 0xee
        // set.
        if (c.prepayReverts)
            alloc[kPaymasterAddr].storage[uint256{0xee}] = uint256{1};
        system.SetOrvexProtocolPaymaster(kPaymasterAddr);
        start();
        ASSERT_TRUE(exec->BeginBlock(12, 100));
        const core::Transaction tx = stableTx(60000, 60000, permit, c.to);
        auto r = exec->ApplyTxDecoded(tx);
        if (c.prepayReverts) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "execution reverted");
            // The block still commits, and slot 0xff is still 1, so the rejected transaction left
            // no paymaster writes.
            ASSERT_TRUE(exec->CommitBlock());
            EXPECT_EQ(committed()->getState(kPaymasterAddr, uint256{0xff}), uint256{1});
            exec.reset();
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        // A reverting destination gives status 0, yet the checks below still find the settle call
        // recorded.
        EXPECT_EQ(r->status, c.status);
        ASSERT_TRUE(exec->CommitBlock());
        auto st = committed();
        // The prepay call data, laid out by hand: selector, token, sender, units max, max token
        // amount, permit offset 0xa0, permit length, permit padded to a word.
        Bytes padded = permit;
        padded.resize(32, 0);
        const Bytes prepay = concat({code("7906bc43"), addrWord(lowAddr(0x70c0)),
                                     addrWord(keyAddr(5)), word(uint256{60000}),
                                     word(uint256{123456}), word(uint256{0xa0}),
                                     word(uint256{3}), padded});
        const uint256 pre{0x7906bc43};
        const uint256 set{0xe221bd65};
        EXPECT_EQ(st->getState(kPaymasterAddr, pre), uint256{prepay.size()});
        EXPECT_EQ(st->getState(kPaymasterAddr, pre + uint256{1}),
                  uint256::fromBigEndian(addrWord(keyAddr(5))));
        EXPECT_EQ(st->getState(kPaymasterAddr, pre + uint256{2}),
                  uint256::fromBigEndian(crypto::keccak256(prepay).view()));
        EXPECT_EQ(st->getState(kPaymasterAddr, set), uint256{68});
        // The gas word passed to settle is the receipt's gas used.
        EXPECT_EQ(st->getState(kPaymasterAddr, set + uint256{1}), uint256{r->gasUsed});
        EXPECT_EQ(st->getState(kPaymasterAddr, uint256{0xff}), uint256{3});  // both calls ran
        EXPECT_EQ(st->getBalance(keyAddr(5)), uint256{});
        EXPECT_EQ(st->getBalance(genesisCoinbase), uint256{});
        exec.reset();
    }
}

TEST_F(ChainRulesTest, BaseFeeGoesToTheCoinbase) {
    extraTop = R"(, "baseFeePerGas": "0x7")";
    start();
    ASSERT_TRUE(exec->BeginBlock(1, 100));
    // The genesis base fee of 7 wei carries into block 1.
    ASSERT_EQ(exec->hdr()->baseFee, uint256{7});
    core::TxData d;
    d.type = core::TxType::DynamicFee;
    d.gasTipCap = uint256{2'000'000'000};
    d.gasFeeCap = uint256{3'000'000'000};
    d.gas = 21000;
    d.to = keyAddr(2);
    d.value = uint256{5};
    auto r = exec->ApplyTxDecoded(sign(d, 1));
    ASSERT_TRUE(r) << r.error().message;
    // The smaller of the 3 gwei cap and 7 + 2 000 000 000 is 2 000 000 007.
    EXPECT_EQ(r->effectiveGasPrice, uint256{2'000'000'007});
    EXPECT_EQ(exec->BlockFees(), BigInt(21000) * 2'000'000'007);
    EXPECT_EQ(exec->BlockBaseFees(), BigInt(21000) * 7);
    EXPECT_EQ(exec->BlockPriorityFees(), BigInt(21000) * 2'000'000'000);
    ASSERT_TRUE(exec->CommitBlock());
    auto st = committed();
    const uint256 fee = uint256{21000} * uint256{2'000'000'007};
    // The coinbase receives the full price, base fee included.
    EXPECT_EQ(st->getBalance(genesisCoinbase), fee);
    EXPECT_EQ(st->getBalance(keyAddr(2)), uint256{5});
    // Nothing burned: the three balances still add up to the sender's start.
    EXPECT_EQ(st->getBalance(keyAddr(1)) + st->getBalance(keyAddr(2)) +
                  st->getBalance(genesisCoinbase),
              kEther * uint256{100});
}

}  // namespace
}  // namespace orvex::exec
