/*
 * Tests of the executor over a genesis that the fixture writes. Each test sets fixture fields
 * (alloc, gasLimit, londonBlock, extraConfig, applyLog) before start(), then uses `exec`, or
 * builds its own executor from an ExecConfig. Blocks follow the order BeginBlock, ApplyTxDecoded,
 * CommitBlock, and results are read back through committed(), StaticCall or stateSnapshot. Two
 * tests run a reader thread beside the commits to check that readers only ever see whole committed
 * blocks, and that a root they hold stays readable after the window of kept roots moves past it.
 */
#include "orvex/exec/embedded_exec.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>

#include "orvex/common/log.hpp"
#include "orvex/common/settings.hpp"
#include "orvex/core/genesis.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/crypto/keccak.hpp"
#include "support/exec_test_fixture.hpp"

namespace orvex::exec {
namespace {

using namespace testing_support;

// 10^18 wei. Each funded key starts with 100 of these, and several expected balances below are
// written from that figure.
const uint256 kEther{1'000'000'000'000'000'000ULL};

// The shared fixture gives keys 1 to 3 a balance of 100 ether and places the test contracts at
// contractAddr(1) to (7). Tests refer to them by index: 1 reverts with the word 0x2a, 2 returns
// the remaining gas, 3 returns the balance of an address argument, 4 probes the block context, 5
// uses PUSH0, 6 stores a key/value pair, and 7 records reward deposits.
class EmbeddedExecTest : public ExecFixture {
protected:
    EmbeddedExecTest() {
        for (std::uint8_t k = 1; k <= 3; ++k)
            alloc[keyAddr(k)] = {kEther * uint256{100}, {}, 0, {}};
        alloc[contractAddr(1)] = {uint256{}, kReverter, 0, {}};
        alloc[contractAddr(2)] = {uint256{}, kGasReporter, 0, {}};
        alloc[contractAddr(3)] = {uint256{}, kBalanceReader, 0, {}};
        alloc[contractAddr(4)] = {uint256{}, kBlockProbe, 0, {}};
        alloc[contractAddr(5)] = {uint256{}, kPush0, 0, {}};
        alloc[contractAddr(6)] = {uint256{}, kStore, 0, {}};
        alloc[contractAddr(7)] = {uint256{}, kRewardSink, 0, {}};
    }
};

/// Runs `fn` with the working directory set to `cwd` and ORVEX_GENESIS unset.
template <typename Fn>
void inDirectory(const std::filesystem::path& cwd, Fn fn) {
    // The old directory and variable are saved first so they can be put back after `fn`. An ASSERT
    // inside `fn` only returns from the lambda, so the restore still runs.
    const auto old = std::filesystem::current_path();
    const std::string env = getEnv("ORVEX_GENESIS");
    ::unsetenv("ORVEX_GENESIS");
    std::filesystem::current_path(cwd);
    fn();
    std::filesystem::current_path(old);
    // An ORVEX_GENESIS that was set to an empty string is not set again, so afterwards it is
    // unset.
    if (!env.empty())
        ::setenv("ORVEX_GENESIS", env.c_str(), 1);
}

// The working directory sits three levels deep, so that the upward search places can be told
// apart.
TEST_F(EmbeddedExecTest, GenesisSearchSkipsDirectoriesAndReportsMissingFile) {
    const auto cwd = dir / "a" / "b" / "c";
    // A directory named genesis.json must be passed over rather than read. With nothing else in
    // place, the search ends in the configured error message.
    std::filesystem::create_directories(cwd / "infra" / "genesis.json");  // a directory
    inDirectory(cwd, [&] {
        auto e = EmbeddedExec::NewEmbeddedExec({});
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().message,
                  "genesis path not found; set ORVEX_GENESIS or pass ExecConfig.GenesisPath");
    });

    // ../../infra/genesis.json (the third place) is a file: it is taken.
    std::filesystem::create_directories(dir / "a" / "infra");
    // This file sits at dir/a/infra, which is ../../infra seen from a/b/c. The expected log path
    // is built the same way, so the executor has to report the relative form it tried.
    std::ofstream(dir / "a" / "infra" / "genesis.json") << genesisJson();
    inDirectory(cwd, [&] {
        ScopedLogCapture logs;
        auto e = EmbeddedExec::NewEmbeddedExec({});
        ASSERT_TRUE(e.has_value()) << e.error().message;
        const auto want = (std::filesystem::current_path() / ".." / ".." / "infra" /
                           "genesis.json").string();
        ASSERT_GE(logs.lines().size(), 2u);
        // The first line logs the chosen path and the second the loaded chain configuration. Only
        // the first two lines are pinned.
        EXPECT_EQ(logs.lines()[0], "[exec] using genesis: " + want);
        EXPECT_EQ(logs.lines()[1],
                  "[exec] chainConfig loaded: chainID=1337 OrvexNativeMinterBlock=<nil>");
    });
}

// Read failures carry the path and the OS reason, while parse failures only pin the "unmarshal
// genesis: " prefix.
TEST_F(EmbeddedExecTest, GenesisReadAndParseFailures) {
    ExecConfig c;
    c.GenesisPath = (dir / "missing.json").string();
    auto e = EmbeddedExec::NewEmbeddedExec(c);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message,
              "read genesis: open " + c.GenesisPath + ": no such file or directory");

    std::ofstream(dir / "bad.json") << "{not json";
    c.GenesisPath = (dir / "bad.json").string();
    e = EmbeddedExec::NewEmbeddedExec(c);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().message.starts_with("unmarshal genesis: ")) << e.error().message;

    // A configured path is used as given, before any search place.
    const std::string path = writeGenesis();
    c.GenesisPath = path;
    ScopedLogCapture logs;
    e = EmbeddedExec::NewEmbeddedExec(c);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(logs.lines().at(0), "[exec] using genesis: " + path);
}

// Only "On" and "1" turn logging on. "enabled", "off", a leading-space " true" and the empty
// string all leave it off, so the parser does not trim and does not take every truthy word.
TEST_F(EmbeddedExecTest, ApplyLogSwitch) {
    struct Case {
        const char* value;
        bool logged;
    };
    for (const Case& c : {Case{"On", true}, Case{"enabled", false}, Case{"1", true},
                          Case{"off", false}, Case{" true", false}, Case{"", false}}) {
        // The program entry reads the switch with the executor's word parser.
        ::setenv("ORVEX_APPLY_LOG", c.value, 1);
        applyLog = parseExecBoolEnv("ORVEX_APPLY_LOG", false);
        ::unsetenv("ORVEX_APPLY_LOG");
        // exec.reset() at the end of each loop lets start() build a new executor with this case's
        // applyLog. The nonces therefore begin at 0 again each time.
        start();
        ASSERT_TRUE(exec->BeginBlock(1, 100));
        ScopedLogCapture logs;
        ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, 0, keyAddr(2), 5)));
        core::TxData create;
        // Nonce 1, because key 1 already sent nonce 0 in the transfer above.
        create.nonce = 1;
        create.gasFeeCap = create.gasTipCap = uint256{2'000'000'000};
        create.gas = 100000;
        create.data = code("00");
        ASSERT_TRUE(exec->ApplyTxDecoded(sign(create, 1)));
        std::vector<std::string> want;
        if (c.logged)
            want = {"[ApplyTx] to=" + crypto::toChecksumHex(keyAddr(2)) +
                        " status=1 gasUsed=21000",
                    "[ApplyTx] to=<nil> status=1 gasUsed=53004"};
        // 53004 = 21000 base + 32000 for a create + 4 for the one zero data byte. The init code
        // "00" stops at once.
        EXPECT_EQ(logs.lines(), want) << c.value;
        exec.reset();
    }
}

// Every block operation fails with its own message while no block is open, and hdr() is null.
TEST_F(EmbeddedExecTest, LifecycleMisuse) {
    start();
    EXPECT_EQ(exec->ApplyTxDecoded(transfer(1, 0, keyAddr(2), 1)).error().message,
              "no active block: call BeginBlock first");
    EXPECT_EQ(exec->ApplyTx(transfer(1, 0, keyAddr(2), 1).encode()).error().message,
              "no active block: call BeginBlock first");
    EXPECT_EQ(exec->CommitBlock().error().message, "no active block to commit");
    EXPECT_EQ(exec->DepositSentinelRewards(contractAddr(7), 1, 1, 1).error().message,
              "no active block");
    EXPECT_EQ(exec->DepositValidatorRewards(contractAddr(7), keyAddr(1), 1, 1).error().message,
              "no active block");
    EXPECT_EQ(exec->hdr(), nullptr);

    ASSERT_TRUE(exec->BeginBlock(1, 100));
    core::Header* open = exec->hdr();
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, 0, keyAddr(2), 1)));
    // A second BeginBlock is refused and must not disturb the open block. The header pointer, its
    // gas and the next transaction index all continue from before.
    EXPECT_EQ(exec->BeginBlock(2, 200).error().message, "previous block not committed");
    // The open block is untouched: same header, its gas, and the next transaction continues it.
    EXPECT_EQ(exec->hdr(), open);
    EXPECT_EQ(open->number, 1u);
    EXPECT_EQ(open->gasUsed, 21000u);
    auto r = exec->ApplyTxDecoded(transfer(1, 1, keyAddr(2), 1));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->txIndex, 1u);
    EXPECT_EQ(r->cumulativeGasUsed, 42000u);

    // Undecodable raw bytes are rejected with the "decode tx: " prefix. The commit that follows
    // still succeeds, so the rejection took no index or gas.
    EXPECT_EQ(exec->ApplyTx(Bytes{0x05, 0xc0}).error().message.substr(0, 11), "decode tx: ");
    ASSERT_TRUE(exec->CommitBlock());
    // The fee totals belong to the open block only. After the commit they read 0, even though this
    // block charged fees.
    EXPECT_EQ(exec->BlockFees(), 0);
    EXPECT_EQ(exec->BlockBaseFees(), 0);
    EXPECT_EQ(exec->BlockPriorityFees(), 0);
}

// The header is derived from the parent: the parent hash is keccak of the genesis encoding, the
// gas limit is copied (30M here), the difficulty is the genesis's 0x2a, and the time is the one
// given.
TEST_F(EmbeddedExecTest, HeadersChainAndBaseFeeFollowsGasUsed) {
    start();
    const core::Header genesis = *exec->stateSnapshot().parentHdr;
    ASSERT_TRUE(genesis.baseFee.has_value());
    const uint256 genesisBase = *genesis.baseFee;

    ASSERT_TRUE(exec->BeginBlock(1, 1000));
    core::Header* h1 = exec->hdr();
    EXPECT_EQ(h1->parentHash, crypto::keccak256(genesis.encode()));
    EXPECT_EQ(h1->coinbase, genesisCoinbase);
    EXPECT_EQ(h1->gasLimit, 30'000'000u);
    EXPECT_EQ(h1->difficulty, uint256{0x2a});
    EXPECT_EQ(h1->time, 1000u);
    // Empty parent: the base fee falls by an eighth.
    EXPECT_EQ(h1->baseFee, genesisBase - genesisBase / uint256{8});

    // A transfer, a call that stores (more gas) and a revert: cumulative gas adds up.
    std::vector<core::Receipt> rs;
    for (auto tx : {transfer(1, 0, keyAddr(2), 7),
                    callTx(1, 1, contractAddr(6), concat({word(uint256{1}), word(uint256{9})})),
                    callTx(1, 2, contractAddr(1), {})}) {
        auto r = exec->ApplyTxDecoded(tx);
        ASSERT_TRUE(r) << r.error().message;
        rs.push_back(*r);
    }
    EXPECT_EQ(rs[0].gasUsed, 21000u);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < rs.size(); ++i) {
        sum += rs[i].gasUsed;
        EXPECT_EQ(rs[i].cumulativeGasUsed, sum);
        EXPECT_EQ(rs[i].txIndex, i);
    }
    // A revert still counts toward cumulative gas and the index. It is charged above 21000 because
    // the call ran code.
    EXPECT_EQ(rs[2].status, 0u);  // reverted, but included and charged
    EXPECT_GT(rs[2].gasUsed, 21000u);
    EXPECT_EQ(h1->gasUsed, sum);

    auto root = exec->CommitBlock();
    ASSERT_TRUE(root);
    // The header block finalization holds carries the root; tx and receipt roots stay zero.
    EXPECT_EQ(h1->stateRoot, *root);
    EXPECT_TRUE(h1->txRoot.isZero());
    EXPECT_TRUE(h1->receiptRoot.isZero());
    EXPECT_EQ(exec->hdr(), nullptr);

    ASSERT_TRUE(exec->BeginBlock(2, 1010));
    EXPECT_EQ(exec->hdr()->parentHash, crypto::keccak256(h1->encode()));
    // EIP-1559 from a parent that used `sum` of a 15M target.
    const uint256 b1 = *h1->baseFee;
    const uint256 target{15'000'000};
    // Below target the fee falls by b1 × (15M − sum) / 15M / 8. For example, with b1 = 800,000,000
    // and sum = 7,500,000 the result is 800,000,000 × 0.5 / 8 = 50,000,000.
    const uint256 delta = b1 * (target - uint256{sum}) / target / uint256{8};
    EXPECT_EQ(exec->hdr()->baseFee, b1 - delta);
}

TEST_F(EmbeddedExecTest, NextBlockGasLimitIsTheGenesisOnesAcrossBlocks) {
    // Every block keeps its parent's gas limit, so an odd genesis value has to come through
    // unchanged in both the header and NextBlockGasLimit.
    gasLimit = 12'345'678;
    start();
    EXPECT_EQ(exec->NextBlockGasLimit(), gasLimit);
    ASSERT_TRUE(exec->BeginBlock(1, 100));
    EXPECT_EQ(exec->hdr()->gasLimit, gasLimit);
    ASSERT_TRUE(exec->CommitBlock());
    EXPECT_EQ(exec->NextBlockGasLimit(), gasLimit);
}

TEST_F(EmbeddedExecTest, FirstBaseFeeWithoutLondonParent) {
    // With London at block 10, the genesis header carries no base fee. The first block still gets
    // a fixed 1 gwei instead of one derived from the parent.
    londonBlock = 10;
    start();
    EXPECT_FALSE(exec->stateSnapshot().parentHdr->baseFee.has_value());
    ASSERT_TRUE(exec->BeginBlock(1, 100));
    EXPECT_EQ(exec->hdr()->baseFee, uint256{1'000'000'000});
}

TEST_F(EmbeddedExecTest, RejectedTransactionKeepsEngineChangesAndIndex) {
    start();
    ASSERT_TRUE(exec->BeginBlock(1, 100));
    const uint256 base = *exec->hdr()->baseFee;
    // A nonce gap: rejected before anything is charged.
    auto gap = exec->ApplyTxDecoded(transfer(1, 5, keyAddr(2), 1));
    ASSERT_FALSE(gap);
    EXPECT_TRUE(gap.error().message.starts_with("nonce too high")) << gap.error().message;
    // Too little gas for the intrinsic cost: rejected after the gas was bought.
    auto low = exec->ApplyTxDecoded(transfer(2, 0, keyAddr(3), 1, 20000));
    ASSERT_FALSE(low);
    EXPECT_TRUE(low.error().message.starts_with("intrinsic gas too low"));
    EXPECT_EQ(exec->hdr()->gasUsed, 0u);

    // The first accepted transaction gets index 0 and cumulative gas 21000. Rejected transactions
    // take neither an index nor block gas.
    auto ok = exec->ApplyTxDecoded(transfer(1, 0, keyAddr(2), 1));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->txIndex, 0u);
    EXPECT_EQ(ok->cumulativeGasUsed, 21000u);
    // Fees: legacy price 2 gwei over the base fee.
    const BigInt fee = BigInt(21000) * 2'000'000'000;
    EXPECT_EQ(exec->BlockFees(), fee);
    EXPECT_EQ(exec->BlockBaseFees(), BigInt(21000) * toBigInt(base));
    EXPECT_EQ(exec->BlockPriorityFees(), fee - BigInt(21000) * toBigInt(base));
    EXPECT_EQ(ok->effectiveGasPrice, uint256{2'000'000'000});
    ASSERT_TRUE(exec->CommitBlock());

    // The gas bought for the rejected transaction stays spent.
    auto st = committed();
    // Key 2 keeps the 20000 × 2 gwei it spent on bought gas and gains 1 from key 1's transfer. Its
    // nonce stays at 0, so a rejection does not advance it.
    EXPECT_EQ(st->getBalance(keyAddr(2)),
              kEther * uint256{100} - uint256{20000} * uint256{2'000'000'000} + uint256{1});
    EXPECT_EQ(st->getNonce(keyAddr(2)), 0u);
}

// A block builds on what the block before it left loaded; one dropped half-way leaves nothing
// behind, in the accounts nor in the storage.
TEST_F(EmbeddedExecTest, DiscardedBlockLeavesTheCommittedStateAsItWas) {
    // Block 1 sets slot 1 of the store contract to 10. Block 2 changes balances, slot 1 and slot
    // 2, and is then dropped.
    start();
    auto store = [](std::uint64_t k, std::uint64_t v) {
        return concat({word(uint256{k}), word(uint256{v})});
    };
    ASSERT_TRUE(exec->BeginBlock(1, 100));
    ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, 0, keyAddr(2), 1)));
    ASSERT_TRUE(exec->ApplyTxDecoded(callTx(2, 0, contractAddr(6), store(1, 10))));
    const Hash root1 = exec->CommitBlock().value();

    ASSERT_TRUE(exec->BeginBlock(2, 200));
    ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, 1, keyAddr(2), 5)));
    ASSERT_TRUE(exec->ApplyTxDecoded(callTx(2, 1, contractAddr(6), store(1, 20))));
    ASSERT_TRUE(exec->ApplyTxDecoded(callTx(2, 2, contractAddr(6), store(2, 30))));
    exec->DiscardBlock();
    ASSERT_TRUE(exec->BeginBlock(2, 200));
    // Once block 2 is discarded, an empty block 2 must commit to exactly block 1's root.
    EXPECT_EQ(exec->CommitBlock().value(), root1);

    ASSERT_TRUE(exec->BeginBlock(3, 300));
    // Nonce 1 again for keys 1 and 2, because the nonces used in the discarded block were never
    // kept.
    auto again = exec->ApplyTxDecoded(transfer(1, 1, keyAddr(2), 5));
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(exec->ApplyTxDecoded(callTx(2, 1, contractAddr(6), store(2, 40))));
    ASSERT_TRUE(exec->CommitBlock());
    auto st = committed();
    EXPECT_EQ(st->getNonce(keyAddr(1)), 2u);
    // Slot 1 keeps block 1's 10 instead of the discarded 20. Slot 2 shows only block 3's 40, never
    // the discarded 30.
    EXPECT_EQ(st->getState(contractAddr(6), 1), uint256{10});
    EXPECT_EQ(st->getState(contractAddr(6), 2), uint256{40});
}

TEST_F(EmbeddedExecTest, BlockContextUnderPreMergeLondonRules) {
    // Extra chain settings are appended to the genesis config. Under them PUSH0 is not enabled, as
    // the failing call below shows.
    extraConfig = R"(, "shanghaiTime": 0, "mergeNetsplitBlock": 0)";
    start();
    ASSERT_TRUE(exec->BeginBlock(7, 100));
    auto probe = exec->ApplyTxDecoded(callTx(1, 0, contractAddr(4), {}));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 1u);
    auto push0 = exec->ApplyTxDecoded(callTx(1, 1, contractAddr(5), {}, 50000));
    ASSERT_TRUE(push0);
    EXPECT_EQ(push0->status, 0u);
    // PUSH0 is an invalid opcode here, so the call fails and uses all 50000 of its gas.
    EXPECT_EQ(push0->gasUsed, 50000u);  // an invalid opcode consumes everything
    ASSERT_TRUE(exec->CommitBlock());
    auto st = committed();
    // The probe writes into slot 0 the result of its BLOCKHASH check (1), into slot 1 the
    // difficulty (genesis 0x2a), and into slot 2 the block number (7, the height passed to
    // BeginBlock).
    EXPECT_EQ(st->getState(contractAddr(4), uint256{0}), uint256{1});  // BLOCKHASH answered 0
    EXPECT_EQ(st->getState(contractAddr(4), uint256{1}), uint256{0x2a});  // genesis difficulty
    EXPECT_EQ(st->getState(contractAddr(4), uint256{2}), uint256{7});
}

TEST_F(EmbeddedExecTest, StaticCallSeesLastCommittedState) {
    start();
    const Address reader = keyAddr(9);
    // Gas 0 means 15 000 000: GAS after its own 2 gas.
    auto gas = exec->StaticCall(keyAddr(1), contractAddr(2), {}, 0);
    ASSERT_TRUE(gas);
    // GAS reports what is left after its own 2 gas: 15,000,000 − 2 with gas 0, and 1000 − 2 = 998
    // with gas 1000.
    EXPECT_EQ(uint256::fromBigEndian(*gas), uint256{15'000'000 - 2});
    gas = exec->StaticCall(keyAddr(1), contractAddr(2), {}, 1000);
    EXPECT_EQ(uint256::fromBigEndian(*gas), uint256{998});

    auto reverted = exec->StaticCall(keyAddr(1), contractAddr(1), {}, 0);
    ASSERT_FALSE(reverted);
    EXPECT_EQ(reverted.error().error.message, "execution reverted");
    // A revert comes back as an error that still carries the contract's return data, here the word
    // 0x2a.
    EXPECT_EQ(reverted.error().returnData, word(uint256{0x2a}));
    // A write under STATICCALL fails without return data.
    auto write = exec->StaticCall(keyAddr(1), contractAddr(6), {}, 0);
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().returnData.empty());

    ASSERT_TRUE(exec->BeginBlock(1, 100));
    ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, 0, reader, 1234)));
    // The transfer of 1234 to `reader` is applied but not committed, so a static call sees the old
    // balance of 0. After the commit it sees 1234.
    auto during = exec->StaticCall(keyAddr(1), contractAddr(3), addrWord(reader), 0);
    ASSERT_TRUE(during);
    EXPECT_EQ(uint256::fromBigEndian(*during), uint256{0});
    ASSERT_TRUE(exec->CommitBlock());
    auto after = exec->StaticCall(keyAddr(1), contractAddr(3), addrWord(reader), 0);
    ASSERT_TRUE(after);
    EXPECT_EQ(uint256::fromBigEndian(*after), uint256{1234});
}

TEST_F(EmbeddedExecTest, CoinbaseSetting) {
    ExecConfig c;
    c.GenesisPath = writeGenesis();
    // A coinbase from the config replaces the genesis one from block 1 onward.
    c.Coinbase = lowAddr(0xc1);
    exec = EmbeddedExec::NewEmbeddedExec(c).value();
    ASSERT_TRUE(exec->BeginBlock(1, 100));
    EXPECT_EQ(exec->hdr()->coinbase, lowAddr(0xc1));
    // SetCoinbase during an open block leaves that block's header alone and takes effect at the
    // next BeginBlock.
    exec->SetCoinbase(lowAddr(0xc2));  // for the next block
    EXPECT_EQ(exec->hdr()->coinbase, lowAddr(0xc1));
    ASSERT_TRUE(exec->CommitBlock());
    // The zero address is ignored, so blocks 2 and 3 keep 0xc2.
    exec->SetCoinbase(Address{});  // ignored
    for (std::uint64_t h : {2u, 3u}) {
        ASSERT_TRUE(exec->BeginBlock(h, 100 + h));
        EXPECT_EQ(exec->hdr()->coinbase, lowAddr(0xc2));
        ASSERT_TRUE(exec->CommitBlock());
    }
}

TEST_F(EmbeddedExecTest, ReadersRunBesideBlocks) {
    start();
    const Address payee = keyAddr(9);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // The reader thread calls StaticCall in a loop while blocks commit, checking each answer
    // against the whole-block rule below.
    std::thread readerThread([&] {
        uint256 last;
        while (!done.load()) {
            auto r = exec->StaticCall(keyAddr(1), contractAddr(3), addrWord(payee), 0);
            if (!r) {
                ADD_FAILURE() << r.error().error.message;
                break;
            }
            const uint256 seen = uint256::fromBigEndian(*r);
            // Whole blocks only: the balance grows by 10 per committed block.
            EXPECT_EQ(seen % uint256{10}, uint256{});
            EXPECT_GE(seen, last);
            last = seen;
            ++reads;
        }
    });
    for (std::uint64_t h = 1; h <= 20; ++h) {
        ASSERT_TRUE(exec->BeginBlock(h, 100 + h));
        for (std::uint64_t i = 0; i < 10; ++i)
            ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, (h - 1) * 10 + i, payee, 1)));
        ASSERT_TRUE(exec->CommitBlock());
    }
    done = true;
    readerThread.join();
    auto final = exec->StaticCall(keyAddr(1), contractAddr(3), addrWord(payee), 0);
    // 20 blocks × 10 transfers × 1 wei = 200.
    EXPECT_EQ(uint256::fromBigEndian(*final), uint256{200});
}

TEST_F(EmbeddedExecTest, RewardDeposits) {
    // The coinbase is funded with 1,000,000, and every deposit in this test draws from it.
    alloc[genesisCoinbase] = {uint256{1'000'000}, {}, 0, {}};
    alloc[contractAddr(8)] = {uint256{}, kRewardSink, 0, {}};
    start();
    ASSERT_TRUE(exec->BeginBlock(3, 100));
    const Address sink = contractAddr(7);
    ASSERT_TRUE(exec->DepositSentinelRewards(sink, 800000, 800001, 3));
    // Nothing to move: no call at all.
    ASSERT_TRUE(exec->DepositSentinelRewards(contractAddr(1), 0, 5, 3));
    ASSERT_TRUE(exec->DepositValidatorRewards(contractAddr(1), keyAddr(1), 9, 0));

    struct Case {
        const char* name;
        Status got;
        const char* want;
    };
    const BigInt tooBig = BigInt(1) << 256;
    // The elements are initialized in order, so these calls run one after another against a
    // coinbase that has 200,000 left. The 300,000 share is therefore short, and 2^256 does not fit
    // in 256 bits.
    const Case cases[] = {
        {"coinbase short", exec->DepositSentinelRewards(sink, 300000, 1, 3),
         "sentinel reward call: insufficient balance for transfer"},
        {"reverts", exec->DepositSentinelRewards(contractAddr(1), 1, 1, 3),
         "sentinel reward call: execution reverted"},
        {"share overflow", exec->DepositSentinelRewards(sink, tooBig, 1, 3),
         "sentinel reward share overflow"},
        {"validator overflow", exec->DepositValidatorRewards(sink, keyAddr(1), 1, tooBig),
         "validator reward amount overflow"},
        {"validator reverts", exec->DepositValidatorRewards(contractAddr(1), keyAddr(1), 1, 5),
         "validator reward call: execution reverted"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.got) << c.name;
        EXPECT_EQ(c.got.error().message, c.want) << c.name;
    }
    // This takes the coinbase's last 200,000. A final balance of 0 shows that none of the failed
    // cases moved any coin.
    ASSERT_TRUE(exec->DepositValidatorRewards(contractAddr(8), keyAddr(1), 1800, 200000));
    // No block gas is charged: the protocol calls buy no gas and leave no receipt.
    EXPECT_EQ(exec->hdr()->gasUsed, 0u);  // protocol calls use no block gas
    ASSERT_TRUE(exec->CommitBlock());

    auto s = committed();
    EXPECT_EQ(s->getBalance(genesisCoinbase), uint256{0});
    EXPECT_EQ(s->getBalance(sink), uint256{800000});
    EXPECT_EQ(s->getBalance(contractAddr(8)), uint256{200000});
    // The sink contract stores the 4-byte selector in slot 4 and the arguments and value in the
    // slots below it. For the validator deposit these are the address in 0, unlockAt 1800 in 1,
    // and the value 200000 in 3.
    const Hash vsel = crypto::keccak256(asBytes("deposit(address,uint64)"));
    EXPECT_EQ(s->getState(contractAddr(8), uint256{4}),
              uint256::fromBigEndian(vsel.view().subspan(0, 4)));
    EXPECT_EQ(s->getState(contractAddr(8), uint256{0}), uint256::fromBigEndian(addrWord(keyAddr(1))));
    EXPECT_EQ(s->getState(contractAddr(8), uint256{1}), uint256{1800});
    EXPECT_EQ(s->getState(contractAddr(8), uint256{3}), uint256{200000});
    const Hash sel = crypto::keccak256(asBytes("deposit(uint256,uint256,uint256)"));
    EXPECT_EQ(s->getState(sink, uint256{4}), uint256::fromBigEndian(sel.view().subspan(0, 4)));
    // Sentinel deposit arguments: height 3, total fees 800001 and share 800000, with the value
    // 800000 sent along.
    EXPECT_EQ(s->getState(sink, uint256{0}), uint256{3});
    EXPECT_EQ(s->getState(sink, uint256{1}), uint256{800001});
    EXPECT_EQ(s->getState(sink, uint256{2}), uint256{800000});
    EXPECT_EQ(s->getState(sink, uint256{3}), uint256{800000});
    // Protocol calls do not raise the coinbase's nonce.
    EXPECT_EQ(s->getNonce(genesisCoinbase), 0u);
}

TEST_F(EmbeddedExecTest, KeepsTheLastRootsAndRefusesOlderOnes) {
    ExecConfig c;
    c.GenesisPath = writeGenesis();
    // With a window of 3, after 8 blocks only roots 6, 7 and 8 are held.
    c.StateRootsKept = 3;
    exec = EmbeddedExec::NewEmbeddedExec(c).value();
    const Hash genesisRoot = exec->stateSnapshot().lastRoot;
    EXPECT_TRUE(exec->HasStateRoot(genesisRoot));

    const auto balanceAt = [&](const Hash& root) -> std::optional<uint256> {
        auto st = state::StateDB::open(exec->stateSnapshot().stateDB, root);
        if (!st)
            return std::nullopt;
        return (*st)->getBalance(keyAddr(2));
    };
    std::vector<Hash> roots{genesisRoot};
    // A StateDB opened at root 4 while it was still in the window keeps its state readable after
    // the window moves on.
    std::unique_ptr<state::StateDB> reader;  // holds block 4's state past the window
    for (std::uint64_t h = 1; h <= 8; ++h) {
        ASSERT_TRUE(exec->BeginBlock(h, 100 + h));
        ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, h - 1, keyAddr(2), h)));
        roots.push_back(exec->CommitBlock().value());
        if (h == 4)
            reader = state::StateDB::open(exec->stateSnapshot().stateDB, roots[4]).value();
    }
    exec->CollectState();

    for (std::uint64_t h = 0; h <= 8; ++h) {
        SCOPED_TRACE(h);
        // Block h sends h wei to key 2, so at root h its balance is 100 ether + h(h+1)/2. For
        // example, h = 4 gives +10.
        const uint256 want = kEther * uint256{100} + uint256{h * (h + 1) / 2};
        // Root 4 is readable through the open reader but is still reported as not held. The
        // genesis root has left the window as well.
        EXPECT_EQ(exec->HasStateRoot(roots[h]), h >= 6);
        if (h >= 6 || h == 4)
            EXPECT_EQ(balanceAt(roots[h]), std::optional<uint256>(want));
        else
            EXPECT_EQ(balanceAt(roots[h]), std::nullopt);  // refused: its nodes are gone
    }
    EXPECT_EQ(reader->getBalance(keyAddr(2)), kEther * uint256{100} + uint256{10});
    reader.reset();
    // Once the reader is gone and collection runs, root 4's nodes are freed and it can no longer
    // be opened.
    exec->CollectState();
    EXPECT_EQ(balanceAt(roots[4]), std::nullopt);

    const StateStoreStats stats = exec->stateStoreStats();
    EXPECT_EQ(stats.rootsKept, 3u);
    EXPECT_GT(stats.freedNodes, 0u);
    EXPECT_GT(stats.nodes, 0u);
    // CollectState frees every doomed node on the calling thread, so nothing is left pending.
    EXPECT_EQ(stats.pendingNodes, 0u);
}

TEST_F(EmbeddedExecTest, SnapshotKeepsItsRootReadableAsBlocksCommit) {
    ExecConfig c;
    c.GenesisPath = writeGenesis();
    // With a window of 1, every commit drops the previous root.
    c.StateRootsKept = 1;
    exec = EmbeddedExec::NewEmbeddedExec(c).value();
    const auto block = [&](std::uint64_t h) {
        ASSERT_TRUE(exec->BeginBlock(h, 100 + h));
        ASSERT_TRUE(exec->ApplyTxDecoded(transfer(1, h - 1, keyAddr(2), 1)));
        ASSERT_TRUE(exec->CommitBlock());
    };
    const auto openLast = [](const StateSnapshot& snap) {
        return state::StateDB::open(snap.stateDB, snap.lastRoot);
    };

    // Read the last root, then a commit drops it from the window of one and its nodes are
    // collected: the reader opening it afterwards still finds it whole.
    const StateSnapshot snap = exec->stateSnapshot();
    block(1);
    exec->CollectState();
    auto st = openLast(snap);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ((*st)->getBalance(keyAddr(2)), kEther * uint256{100});

    // Readers racing the commits never meet a root that is gone.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            auto r = openLast(exec->stateSnapshot());
            // Key 2 only ever receives, so any committed state shows at least 100 ether. A lower
            // value or a failed open would mean a root vanished between being read and being
            // opened.
            if (!r || (*r)->getBalance(keyAddr(2)) < kEther * uint256{100}) {
                ADD_FAILURE() << (r ? "wrong balance" : r.error().message);
                return;
            }
        }
    });
    // 59 blocks with a window of 1 make the reader race a root change on every commit.
    for (std::uint64_t h = 2; h <= 60; ++h)
        block(h);
    done = true;
    reader.join();
}

}  // namespace
}  // namespace orvex::exec
