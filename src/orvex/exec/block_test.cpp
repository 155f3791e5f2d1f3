// One whole block through the executor, checked against the post-state built by hand, account
// by account, into a fresh state database.

#include <gtest/gtest.h>

#include "orvex/crypto/keccak.hpp"
#include "orvex/exec/embedded_exec.hpp"
#include "support/exec_test_fixture.hpp"

namespace orvex::exec {
namespace {

using namespace testing_support;

// One ether in wei (10^18); funded balances and the minted amount are multiples of it.
const uint256 kEther{1'000'000'000'000'000'000ULL};
const uint256 kGwei{1'000'000'000};

// The fixture is used as is; the test fills alloc, system and extraConfig, then calls start().
class WholeBlockTest : public ExecFixture {};

/// Intrinsic gas of call data under Istanbul pricing.
std::uint64_t dataGas(BytesView data) {
    // Each zero byte costs 4 and each other byte 16. Example: word(uint256{5}) is 31 zero bytes
    // and one 0x05, so 31*4 + 16 = 140, and the two-word storeData costs 280.
    std::uint64_t g = 0;
    for (auto b : data)
        g += b == 0 ? 4 : 16;
    return g;
}

TEST_F(WholeBlockTest, StateRootMatchesHandBuiltState) {
    const Address store = contractAddr(6);
    const Address paymaster = contractAddr(0x30);
    const Address minterCallerAddr = contractAddr(0x21);
    const Address sink1 = contractAddr(7);
    const Address sink2 = contractAddr(8);
    const Address reader = contractAddr(3);
    // Paymaster storage keys: pre and the two slots after it hold what the first paymaster call
    // recorded, set and the two after it what the second recorded.
    const uint256 pre{0x7906bc43};
    const uint256 set{0xe221bd65};

    // Turns on the native minter and the stable-gas type from block 0, so both are live in block
    // 1.
    extraConfig = R"(, "orvexNativeMinterBlock": 0, "orvexTxTypeStableGasBlock": 0)";
    // Keys 1 to 3 get 100 ether each; key 5, the stable-gas sender, is left with nothing.
    for (std::uint8_t k = 1; k <= 3; ++k)
        alloc[keyAddr(k)] = {kEther * uint256{100}, {}, 0, {}};
    alloc[store] = {uint256{}, kStore, 0, {}};
    alloc[minterCallerAddr] = {uint256{}, minterCaller(0xf1), 0, {}};
    alloc[sink1] = {uint256{}, kRewardSink, 0, {}};
    alloc[sink2] = {uint256{}, kRewardSink, 0, {}};
    alloc[reader] = {uint256{}, kBalanceReader, 0, {}};
    AllocEntry pm{uint256{}, kPaymaster, 0, {}};
    // The slots the paymaster writes start at 1, so its stores overwrite existing values instead
    // of filling empty slots.
    for (const uint256& s : {pre, pre + uint256{1}, pre + uint256{2}, set, set + uint256{1},
                             set + uint256{2}, uint256{0xff}})
        pm.storage[s] = uint256{1};
    alloc[paymaster] = pm;
    // A copy taken before start(), used later to rebuild the expected state from scratch.
    const auto genesisAlloc = alloc;
    system.SetOrvexProtocolPaymaster(paymaster);
    system.SetOrvexEmissionController(minterCallerAddr);
    start();

    ASSERT_TRUE(exec->BeginBlock(1, 1000));
    // Genesis base fee 1 gwei over an empty genesis: an eighth less.
    const uint256 baseFee{875'000'000};
    // 1 000 000 000 - 1 000 000 000 / 8 = 875 000 000.
    ASSERT_EQ(exec->hdr()->baseFee, baseFee);
    // 1 000 000 000 + 875 000 000 = 1 875 000 000 per gas, under the cap, so the whole tip is
    // paid.
    const uint256 dynPrice = kGwei + baseFee;  // tip 1 gwei under a 10 gwei cap

    // Type 0: a transfer.
    auto r0 = exec->ApplyTxDecoded(transfer(1, 0, keyAddr(4), 1000));
    // Type 2: a store of 77 at slot 5 (cold slot set: 22 100, plus four pushes and loads).
    const Bytes storeData = concat({word(uint256{5}), word(uint256{77})});
    auto r1 = exec->ApplyTxDecoded(callTx(2, 0, store, storeData));
    // Type 74: gas paid through the paymaster by a sender without native coin.
    core::TxData sd;
    sd.type = core::TxType::StableGas;
    sd.gasTipCap = kGwei;
    sd.gasFeeCap = uint256{10} * kGwei;
    sd.gas = 30000;
    sd.to = keyAddr(6);
    sd.token = lowAddr(0x70c0);
    sd.maxTokenAmt = uint256{99};
    sd.permit = code("010203");
    sd.gasUnitsMax = 30000;
    // Signed by key 5, which holds no native coin.
    auto r2 = exec->ApplyTxDecoded(sign(sd, 5));
    // Type 2 again: the emission controller mints 1 ether.
    const Bytes mint = concat({code("40c10f19"), addrWord(keyAddr(7)), word(kEther)});
    // Sent encoded through ApplyTx, unlike the others, so both entry points run in one block.
    auto r3 = exec->ApplyTx(callTx(3, 0, minterCallerAddr, mint).encode());
    // All four must be included before their gas and fees are checked.
    for (auto* r : {&r0, &r1, &r2, &r3})
        ASSERT_TRUE(*r) << r->error().message;

    const std::uint64_t g0 = 21000;
    // 21000 + 280 + 12 + 22100 = 43 392.
    const std::uint64_t g1 = 21000 + dataGas(storeData) + 3 * 4 + 22100;
    // A plain transfer to an account without code costs only the intrinsic gas.
    const std::uint64_t g2 = 21000;
    // Copy the input (29), GAS (2), the measured call (7622), two cold stores of new values.
    const std::uint64_t g3 = 21000 + dataGas(mint) + 29 + 2 + 7622 + 3 + 3 + 22100 + 9 + 22100;
    EXPECT_EQ(r0->gasUsed, g0);
    EXPECT_EQ(r1->gasUsed, g1);
    EXPECT_EQ(r2->gasUsed, g2);
    EXPECT_EQ(r3->gasUsed, g3);
    // These four are the only transactions, so the last cumulative total equals the header's
    // gasUsed.
    EXPECT_EQ(r3->cumulativeGasUsed, g0 + g1 + g2 + g3);
    EXPECT_EQ(exec->hdr()->gasUsed, g0 + g1 + g2 + g3);
    EXPECT_EQ(r2->effectiveGasPrice, dynPrice);
    // BlockFees counts every transaction, the stable-gas one included at dynPrice.
    EXPECT_EQ(exec->BlockFees(), toBigInt(uint256{g0} * uint256{2} * kGwei) +
                                     toBigInt(uint256{g1 + g2 + g3} * dynPrice));
    // The stable-gas transaction paid the paymaster, not the coinbase: no native fee of its own.
    const BigInt base = toBigInt(baseFee);
    EXPECT_EQ(exec->BlockNativeBaseFees(), BigInt(g0 + g1 + g3) * base);
    // Type 0 pays 2 gwei per gas, so its tip is 2 gwei minus the 875 000 000 base fee; the
    // dynamic-fee transactions tip 1 gwei.
    EXPECT_EQ(exec->BlockNativePriorityFees(),
              BigInt(g0) * (2 * toBigInt(kGwei) - base) + BigInt(g1 + g3) * toBigInt(kGwei));
    // The stable-gas transaction is the only difference between all base fees and native base
    // fees.
    EXPECT_EQ(exec->BlockBaseFees() - exec->BlockNativeBaseFees(), BigInt(g2) * base);

    // A reader during the open block sees the genesis state.
    auto seen = exec->StaticCall(keyAddr(1), reader, addrWord(keyAddr(4)), 0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(uint256::fromBigEndian(*seen), uint256{});

    // In the expected state, sink1 ends with 1000 wei and the coinbase with 1500 less than its
    // fees; sink2 ends with 500 wei.
    ASSERT_TRUE(exec->DepositSentinelRewards(sink1, 1000, 1500, 1));
    ASSERT_TRUE(exec->DepositValidatorRewards(sink2, keyAddr(8), 1800, 500));
    // The root of the committed post-state, compared below with the root built by hand.
    auto root = exec->CommitBlock();
    ASSERT_TRUE(root) << root.error().message;

    // The expected post-state, account by account.
    auto db = std::make_shared<state::Database>();
    auto want = state::StateDB::open(db, state::kEmptyRoot).value();
    for (const auto& [a, e] : genesisAlloc) {
        want->setBalance(a, e.balance);
        want->setNonce(a, e.nonce);
        if (!e.code.empty())
            want->setCode(a, e.code);
        for (const auto& [k, v] : e.storage)
            want->setState(a, k, v);
    }
    const uint256 hundred = kEther * uint256{100};
    // Key 1 paid 21000 gas at 2 gwei and sent 1000 wei.
    want->setBalance(keyAddr(1), hundred - uint256{g0} * uint256{2} * kGwei - uint256{1000});
    want->setNonce(keyAddr(1), 1);
    want->setBalance(keyAddr(2), hundred - uint256{g1} * dynPrice);
    want->setNonce(keyAddr(2), 1);
    want->setBalance(keyAddr(3), hundred - uint256{g3} * dynPrice);
    want->setNonce(keyAddr(3), 1);
    want->setBalance(keyAddr(4), uint256{1000});
    want->setNonce(keyAddr(5), 1);  // paid no native gas; keyAddr(6) got nothing and stays absent
    want->setBalance(keyAddr(7), kEther);
    // The coinbase gets every native fee, the base fee included, minus the 1500 taken by the
    // sentinel deposit.
    want->setBalance(genesisCoinbase, uint256{g0} * uint256{2} * kGwei +
                                          uint256{g1 + g3} * dynPrice - uint256{1500});
    want->setState(store, uint256{5}, uint256{77});
    // Slot 0 records that the minter call succeeded and slot 1 the gas it measured.
    want->setState(minterCallerAddr, uint256{0}, uint256{1});
    want->setState(minterCallerAddr, uint256{1}, uint256{7622});

    // The 3-byte permit padded to one 32-byte word.
    Bytes permitWord = code("010203");
    permitWord.resize(32, 0);
    // 4 + 7 * 32 = 228 bytes, the length stored at pre; the permit offset 0xa0 is five words.
    const Bytes prepay =
        concat({code("7906bc43"), addrWord(lowAddr(0x70c0)), addrWord(keyAddr(5)),
                word(uint256{30000}), word(uint256{99}), word(uint256{0xa0}), word(uint256{3}),
                permitWord});
    // 4 + 2 * 32 = 68 bytes, the length stored at set; it names the coinbase and the gas used, g2.
    const Bytes settle = concat({code("e221bd65"), addrWord(genesisCoinbase), word(uint256{g2})});
    want->setState(paymaster, pre, uint256{prepay.size()});
    want->setState(paymaster, pre + uint256{1}, uint256::fromBigEndian(addrWord(keyAddr(5))));
    want->setState(paymaster, pre + uint256{2},
                   uint256::fromBigEndian(crypto::keccak256(prepay).view()));
    want->setState(paymaster, set, uint256{68});
    want->setState(paymaster, set + uint256{1}, uint256{g2});
    want->setState(paymaster, set + uint256{2},
                   uint256::fromBigEndian(crypto::keccak256(settle).view()));
    // Slot 0xff started at 1 and reads 3 after both paymaster calls.
    want->setState(paymaster, uint256{0xff}, uint256{3});

    // A selector as a number: the first four bytes of the signature's keccak-256.
    auto selector = [](std::string_view sig) {
        return uint256::fromBigEndian(crypto::keccak256(asBytes(sig)).view().subspan(0, 4));
    };
    want->setBalance(sink1, uint256{1000});
    want->setState(sink1, uint256{0}, uint256{1});
    want->setState(sink1, uint256{1}, uint256{1500});
    want->setState(sink1, uint256{2}, uint256{1000});
    want->setState(sink1, uint256{3}, uint256{1000});
    want->setState(sink1, uint256{4}, selector("deposit(uint256,uint256,uint256)"));
    want->setBalance(sink2, uint256{500});
    want->setState(sink2, uint256{0}, uint256::fromBigEndian(addrWord(keyAddr(8))));
    want->setState(sink2, uint256{1}, uint256{1800});
    want->setState(sink2, uint256{3}, uint256{500});
    want->setState(sink2, uint256{4}, selector("deposit(address,uint64)"));

    // commit(true) yields the root; any account or slot that differs from the executor's changes
    // it.
    const Hash wantRoot = want->commit(true).value();
    EXPECT_EQ(*root, wantRoot);

    // After the commit the reader sees the block.
    seen = exec->StaticCall(keyAddr(1), reader, addrWord(keyAddr(4)), 0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(uint256::fromBigEndian(*seen), uint256{1000});
}

}  // namespace
}  // namespace orvex::exec
