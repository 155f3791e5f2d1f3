#include "orvex/app/app.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/live_chain.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"
#include "orvex/app/trace.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/common/side_worker.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {
namespace {

using testing::signedTx;
using testing::testAddress;
using testing::Vars;

// Chain 1 with key 1 at nonce 7 and key 2 at nonce 5, both funded.
std::string writeGenesis() {
    return testing::writeLondonGenesis(
        "app-test", "\"" + hexData(testAddress(1)) +
                        R"(": {"balance": "1000000000000000000000", "nonce": "7"}, ")" +
                        hexData(testAddress(2)) +
                        R"(": {"balance": "1000000000000000000000", "nonce": "5"})");
}

const std::string& genesisPath() {
    static const std::string path = writeGenesis();
    return path;
}

struct AppFixture : testing::TestApp {
    explicit AppFixture(Vars vars = {})
        : TestApp(testing::appVars(genesisPath(), std::move(vars))) {}
    abci::CheckTxResponse check(const Bytes& raw, abci::CheckTxType type = abci::CheckTxType::New) {
        return *app->CheckTx({raw, type});
    }
    Result<abci::FinalizeBlockResponse> finalize(std::int64_t height,
                                                 std::vector<Bytes> txs,
                                                 Bytes hash = Bytes(32, 0xab),
                                                 std::int64_t time = 1'700'000'000) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.txs = std::move(txs);
        req.hash = std::move(hash);
        req.time.seconds = time;
        return app->FinalizeBlock(req);
    }
};

TEST(OrvexApp, FreshInfoAndRegistry) {
    AppFixture f;
    const auto info = *f.app->Info({});
    EXPECT_EQ(info.data, "orvex-abci v0.3");
    EXPECT_EQ(info.version, "0.3");
    EXPECT_EQ(info.appVersion, 1u);
    EXPECT_EQ(info.lastBlockHeight, 0);
    EXPECT_TRUE(info.lastBlockAppHash.empty());
    EXPECT_EQ(&f.app->MetricsRegistry(), &f.app->MetricsRegistry());
    const auto init = *f.app->InitChain({});
    ASSERT_TRUE(init.consensusParams.has_value());
    EXPECT_EQ(*init.consensusParams, abci::ConsensusParams{});
    EXPECT_TRUE(init.validators.empty());
    EXPECT_EQ(f.app->chainId(), uint256(1));
}

TEST(OrvexApp, CheckTxNonces) {
    AppFixture f;
    struct Step {
        Bytes raw;
        std::uint32_t code;
        const char* log;
    };
    const Step steps[] = {
        {signedTx(1, 7).encode(), 0, ""},
        {signedTx(1, 8).encode(), 0, ""},
        // Nonce 8 waits in the mempool: another transaction there is a fee bump, and too low.
        {signedTx(1, 8, core::TxType::Legacy).encode(), 1, "replacement transaction underpriced"},
        {signedTx(1, 6).encode(), 1, "nonce too low: tx:6 state:9"},
        {signedTx(2, 133).encode(), 0, ""},
        {signedTx(2, 134).encode(), 1, "nonce too high: tx:134 state:5 (>128 future window)"},
        {signedTx(2, 5).encode(), 0, ""},  // 133 did not move the cache
    };
    for (const auto& s : steps) {
        const auto r = f.check(s.raw);
        EXPECT_EQ(r.code, s.code) << r.log;
        EXPECT_EQ(r.log, s.log);
    }
    // Commit starts a new epoch: the committed state (still 7) is read again.
    f.app->Commit({});
    EXPECT_EQ(f.check(signedTx(1, 7).encode(), abci::CheckTxType::Recheck).code, 0u);
}

TEST(OrvexApp, CheckTxWindowCountsFromThePendingNonce) {
    AppFixture f;
    const Address b = testAddress(2);  // committed nonce 5
    // Filled out of order: once 5 arrives, the pending nonce moves past 6, 7 and 8.
    for (std::uint64_t n : {7u, 8u, 6u})
        EXPECT_EQ(f.check(signedTx(2, n).encode()).code, 0u) << n;
    EXPECT_EQ(f.app->RPC_GetPendingTransactionCount(b), 5u);
    EXPECT_EQ(f.check(signedTx(2, 5).encode()).code, 0u);
    EXPECT_EQ(f.app->RPC_GetPendingTransactionCount(b), 9u);
    struct Step {
        Bytes raw;
        std::uint32_t code;
        const char* log;
    };
    const Step steps[] = {
        {signedTx(2, 4, core::TxType::Legacy).encode(), 1, "nonce too low: tx:4 state:9"},
        {signedTx(2, 137).encode(), 0, ""},
        {signedTx(2, 138).encode(), 1, "nonce too high: tx:138 state:9 (>128 future window)"},
    };
    for (const auto& s : steps) {
        const auto r = f.check(s.raw);
        EXPECT_EQ(r.code, s.code) << r.log;
        EXPECT_EQ(r.log, s.log);
    }
    // A new epoch: the re-checks, in mempool order, rebuild the same pending nonce.
    f.app->Commit({});
    for (std::uint64_t n : {7u, 8u, 6u, 5u})
        EXPECT_EQ(f.check(signedTx(2, n).encode(), abci::CheckTxType::Recheck).code, 0u) << n;
    EXPECT_EQ(f.app->RPC_GetPendingTransactionCount(b), 9u);
}

// A transaction above a nonce gap leaves the mempool once it has waited the TTL: its re-check
// refuses it. An executable one, however long it waits, stays.
TEST(OrvexApp, CheckTxExpiresTransactionsAboveAGap) {
    AppFixture f(Vars{{"ORVEX_CHECKTX_GAP_TTL_BLOCKS", "2"}});
    const Bytes gapped = signedTx(2, 7).encode();  // key 2 is at nonce 5
    const Bytes ready = signedTx(1, 7).encode();   // key 1 is at nonce 7
    ASSERT_EQ(f.check(gapped).code, 0u);
    ASSERT_EQ(f.check(ready).code, 0u);
    for (int block = 1; block <= 3; ++block) {
        f.app->Commit({});
        EXPECT_EQ(f.check(ready, abci::CheckTxType::Recheck).code, 0u);
        const auto r = f.check(gapped, abci::CheckTxType::Recheck);
        if (block < 2) {
            EXPECT_EQ(r.code, 0u) << r.log;
        } else if (block == 2) {
            EXPECT_EQ(r.code, 1u);
            EXPECT_EQ(r.log, "nonce gap not filled within 2 blocks: tx:7 state:5");
        }
    }
}

// A fee bump at a waiting nonce replaces the transaction there: proposals carry the bump
// alone, the next re-check drops what it replaced, and the block that mines it empties the slot.
TEST(OrvexApp, ReplacementByFee) {
    AppFixture f;
    using core::TxType;
    const auto tx = [](std::uint64_t nonce, TxType type, testing::TestFees fees) {
        return signedTx(1, nonce, type, 1, 0, fees).encode();
    };
    const Bytes original = tx(7, TxType::DynamicFee, {2'000'000'000, 1'000'000'000});
    const Bytes next = tx(8, TxType::DynamicFee, {2'000'000'000, 1'000'000'000});
    ASSERT_EQ(f.check(original).code, 0u);
    ASSERT_EQ(f.check(next).code, 0u);
    const std::string underpriced = "replacement transaction underpriced";
    struct Step {
        const char* name;
        Bytes raw;
        std::string log;  // empty: replaces the live one
    };
    const Step steps[] = {
        {"cap 10% up, tip 1 wei short", tx(7, TxType::DynamicFee, {2'200'000'000, 1'099'999'999}),
         underpriced},
        {"tip 10% up, cap 1 wei short", tx(7, TxType::DynamicFee, {2'199'999'999, 1'100'000'000}),
         underpriced},
        {"legacy price above the tip, not the cap", tx(7, TxType::Legacy, {2'100'000'000}),
         underpriced},
        {"legacy price 10% over the cap", tx(7, TxType::Legacy, {2'200'000'000}), ""},
        {"1559 whose tip stays under the legacy price",
         tx(7, TxType::DynamicFee, {3'000'000'000, 2'000'000'000}), underpriced},
        {"1559 exactly 10% over both", tx(7, TxType::DynamicFee, {2'420'000'000, 2'420'000'000}),
         ""},
    };
    for (const Step& s : steps) {
        const auto r = f.check(s.raw);
        EXPECT_EQ(r.code, s.log.empty() ? 0u : 1u) << s.name;
        EXPECT_EQ(r.log, s.log) << s.name;
    }
    const Bytes& legacyBump = steps[3].raw;
    const Bytes& bump = steps[5].raw;
    const Address sender = testAddress(1);
    const MempoolIndex& pool = f.app->mempoolIndex();
    EXPECT_EQ(pool.liveAt(sender, 7), crypto::keccak256(bump));
    EXPECT_EQ(pool.liveAt(sender, 8), crypto::keccak256(next));  // the other nonce untouched
    EXPECT_FALSE(f.app->RPC_GetPendingTx(crypto::keccak256(original)));
    const auto pending = f.app->RPC_GetPendingTx(crypto::keccak256(bump));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->Nonce, 7u);
    EXPECT_EQ(pending->From, sender);
    EXPECT_EQ(pending->GasPrice, BigInt(2'420'000'000));  // the fee cap while it waits

    // CometBFT keys its mempool by hash: all three nonce-7 transactions are offered.
    abci::PrepareProposalRequest req;
    req.maxTxBytes = 1 << 20;
    req.height = 1;
    req.time.seconds = 1'700'000'000;
    req.txs = {original, next, legacyBump, bump};
    EXPECT_EQ(f.app->PrepareProposal(req)->txs, (std::vector<Bytes>{bump, next}));

    // An empty block: the re-checks, in mempool order, refuse the replaced two only.
    ASSERT_TRUE(f.finalize(1, {}).has_value());
    f.app->Commit({});
    const std::string replaced = "replaced by a transaction with a higher fee";
    EXPECT_EQ(f.check(original, abci::CheckTxType::Recheck).log, replaced);
    EXPECT_EQ(f.check(next, abci::CheckTxType::Recheck).code, 0u);
    EXPECT_EQ(f.check(legacyBump, abci::CheckTxType::Recheck).log, replaced);
    EXPECT_EQ(f.check(bump, abci::CheckTxType::Recheck).code, 0u);
    EXPECT_EQ(f.app->RPC_GetPendingTransactionCount(sender), 9u);
    EXPECT_EQ(pool.size(), 2u);

    // Mined: nothing waits at either nonce any more.
    ASSERT_TRUE(f.finalize(2, {bump, next}).has_value());
    f.app->Commit({});
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(f.check(original, abci::CheckTxType::Recheck).log, "nonce too low: tx:7 state:9");
}

// txpool_* content: pending from the committed nonce on, queued behind a gap.
TEST(OrvexApp, TxPoolSplitsPendingFromQueued) {
    AppFixture f;
    for (std::uint64_t n : {5u, 6u, 8u, 9u})  // key 2 is at nonce 5
        ASSERT_EQ(f.check(signedTx(2, n).encode()).code, 0u) << n;
    ASSERT_EQ(f.check(signedTx(1, 7).encode()).code, 0u);
    const auto all = f.app->RPC_TxPool();
    ASSERT_EQ(all.size(), 5u);
    const auto mine = f.app->RPC_TxPool(testAddress(2));
    ASSERT_EQ(mine.size(), 4u);
    const std::pair<std::uint64_t, bool> want[] = {{5, false}, {6, false}, {8, true}, {9, true}};
    for (std::size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i].tx.Nonce, want[i].first);
        EXPECT_EQ(mine[i].queued, want[i].second) << want[i].first;
        EXPECT_EQ(mine[i].tx.From, testAddress(2));
    }
}

TEST(OrvexApp, CheckTxRefusals) {
    {
        AppFixture f;
        ScopedLogCapture cap;
        const auto r = f.check(Bytes{0x05});
        EXPECT_EQ(r.code, 1u);
        EXPECT_TRUE(r.log.starts_with("bad tx encoding: ")) << r.log;
        std::vector<std::string> lines;
        for (const auto& l : cap.lines())
            if (l.starts_with("[checktx]"))
                lines.push_back(l);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[checktx] bad encoding: ")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("(size=1)")) << lines[0];
    }
    {
        AppFixture f(Vars{{"ORVEX_CHECKTX_MAX_FUTURE", "0"}});
        EXPECT_EQ(f.check(signedTx(2, 100000).encode()).code, 0u);
    }
    {
        AppFixture f(Vars{{"ORVEX_CHECKTX_DISABLE_NONCE", "1"}});
        EXPECT_EQ(f.check(signedTx(1, 0).encode()).code, 0u);
        EXPECT_EQ(f.check(Bytes{0x05}).code, 1u);
    }
    {
        // A re-check of a cached sender with skipping on is not decoded: a stale nonce passes.
        AppFixture f(Vars{{"ORVEX_CHECKTX_SKIP_RECHECK", "true"}});
        const Bytes stale = signedTx(1, 3).encode();
        EXPECT_EQ(f.check(stale).code, 1u);
        EXPECT_EQ(f.check(stale, abci::CheckTxType::Recheck).code, 0u);
    }
}

// A transaction that could never be mined is refused on first sight, with the words wallets
// know; once admitted, the same bytes take the cached path again.
TEST(OrvexApp, CheckTxRefusesWhatCannotBeMined) {
    AppFixture f;
    const AdmissionLimits limits = f.app->admissionLimits();
    ASSERT_EQ(limits.chainId, uint256(1));
    ASSERT_EQ(limits.blockGasLimit, 30'000'000u);
    ASSERT_TRUE(limits.baseFee.has_value());
    const std::string baseFee = toDecimal(*limits.baseFee);

    // Key 1 at nonce 7; `edit` changes the fields before signing.
    const auto tx = [](auto edit, std::uint8_t key = 1, std::uint64_t chainId = 1) {
        core::TxData d = signedTx(key, 7).inner();
        d.chainId = uint256(chainId);
        edit(d);
        return *core::signTransaction(std::move(d), core::Signer::london(uint256(chainId)),
                                      testing::testKey(key));
    };
    const auto same = [](core::TxData&) {};
    const core::Transaction good = tx(same);
    // n - s for a valid s: the same signature in its high-s form, which recovers nothing.
    const uint256 n = uint256::fromBigEndian(
        *fromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"));
    struct Case {
        const char* name;
        Bytes raw;
        std::string want;  // the log; a prefix when it ends in "*"
    };
    const Case cases[] = {
        {"wrong chain", tx(same, 1, 5).encode(), "invalid chain id: have 5 want 1"},
        {"intrinsic gas", tx([](core::TxData& d) { d.gas = 20'999; }).encode(),
         "intrinsic gas too low: have 20999, want 21000"},
        {"block gas limit", tx([](core::TxData& d) { d.gas = 30'000'001; }).encode(),
         "exceeds block gas limit: gas 30000001, limit 30000000"},
        {"tip above cap",
         tx([](core::TxData& d) { d.gasTipCap = d.gasFeeCap + uint256(1); }).encode(),
         "max priority fee per gas higher than max fee per gas"},
        {"cap below base fee", tx([](core::TxData& d) { d.gasFeeCap = d.gasTipCap = uint256(1); }).encode(),
         "max fee per gas less than block base fee: maxFeePerGas: 1, baseFee: " + baseFee},
        {"oversized",
         tx([](core::TxData& d) {
             d.data.assign(kMaxTxSize, 0x11);
             d.gas = 21'000 + 16 * kMaxTxSize;
         }).encode(),
         "oversized data: size *"},
        {"unfunded", tx(same, 3).encode(),
         "insufficient funds for gas * price + value: balance 0, tx cost 21000000000001"},
        {"zero signature", good.withSignature(good.v(), uint256{}, uint256{}).encode(),
         "invalid sender: *"},
        {"high s", good.withSignature(good.v() ^ uint256(1), good.r(), n - good.s()).encode(),
         "invalid sender: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 2; ++attempt) {  // a refusal is not remembered as admitted
            const auto r = f.check(c.raw);
            EXPECT_EQ(r.code, 1u);
            if (c.want.ends_with('*'))
                EXPECT_TRUE(r.log.starts_with(c.want.substr(0, c.want.size() - 1))) << r.log;
            else
                EXPECT_EQ(r.log, c.want);
        }
    }
    EXPECT_EQ(f.check(good.encode()).code, 0u);
    EXPECT_EQ(f.check(good.encode()).log, "nonce too low: tx:7 state:8");
}

TEST(OrvexApp, FinalizeRecordsExecutedTransactions) {
    AppFixture f;
    const core::Transaction a = signedTx(1, 7), c = signedTx(1, 8, core::TxType::Legacy);
    ScopedLogCapture cap;
    auto r = f.finalize(1, {a.encode(), Bytes{0x05}, c.encode()});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->txResults.size(), 3u);
    EXPECT_EQ(r->txResults[0].code, 0u);
    EXPECT_EQ(r->txResults[0].gasUsed, 21000);
    EXPECT_EQ(r->txResults[1].code, 1u);
    EXPECT_TRUE(r->txResults[1].info.starts_with("bad tx: ")) << r->txResults[1].info;
    EXPECT_EQ(r->txResults[1].gasUsed, 0);
    EXPECT_EQ(r->txResults[2].code, 0u);

    const auto blocks = f.app->Blocks();
    ASSERT_EQ(blocks.count(1), 1u);
    const blockRecord& rec = *blocks.at(1);
    EXPECT_EQ(rec.TxHashes, (std::vector<Hash>{a.hash(), c.hash()}));
    EXPECT_EQ(rec.GasUsed, 42000u);
    EXPECT_EQ(rec.TraceRoot, deriveTraceRoot({a.hash(), c.hash()}).toBytes());
    EXPECT_EQ(rec.EVMHash.size(), 32u);
    EXPECT_EQ(rec.DACommitment.size(), 32u);
    EXPECT_TRUE(rec.Finalized);
    EXPECT_EQ(rec.ChallengeExpiry, 0);
    EXPECT_EQ(
        r->appHash,
        combineAppHash(Hash::fromRight(rec.StateRoot), Hash::fromRight(rec.TraceRoot)).toBytes());

    const auto ta = f.app->txByHash(a.hash());
    const auto tc = f.app->txByHash(c.hash());
    ASSERT_TRUE(ta && tc);
    EXPECT_EQ(ta->Index, 0);
    EXPECT_EQ(tc->Index, 1);
    EXPECT_EQ(ta->From, testAddress(1));
    EXPECT_TRUE(ta->MaxFeePerGas.has_value());
    EXPECT_FALSE(tc->MaxFeePerGas.has_value());
    ASSERT_TRUE(ta->Receipt);
    EXPECT_EQ(ta->Receipt->Status, 1u);

    // Between FinalizeBlock and Commit the status pairs the old height with the new hash.
    EXPECT_EQ(f.app->Status(), std::make_pair(std::int64_t{0}, r->appHash));
    f.app->Commit({});
    EXPECT_EQ(f.app->Status().first, 1);
    EXPECT_EQ(f.app->Info({})->lastBlockHeight, 1);

    // An empty block.
    auto e = f.finalize(2, {});
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->txResults.empty());
    const auto b2 = f.app->Blocks().at(2);
    EXPECT_EQ(b2->TraceRoot, crypto::keccak256(BytesView{}).toBytes());
    EXPECT_EQ(b2->GasUsed, 0u);
    EXPECT_TRUE(b2->TxHashes.empty());
    EXPECT_NE(e->appHash, r->appHash);
}

// FinalizeBlock shares a large block's independent work with a second thread (decoding, sender
// recovery, the data-availability commitment, the trace root); nothing it answers or records
// may depend on that. The same block on one thread (the side thread held by the caller, as a
// busy one is) gives the same app hash, results, receipts and senders: with senders admitted
// by CheckTx and others recovered, a transaction that does not decode and one that fails.
TEST(OrvexApp, FinalizeOnTwoThreadsAnswersWhatOneThreadAnswers) {
    std::vector<Bytes> txs;
    for (std::uint64_t i = 0; i < 40; ++i)
        txs.push_back(signedTx(static_cast<std::uint8_t>(1 + i % 2), (i % 2 ? 5 : 7) + i / 2,
                               i % 3 ? core::TxType::DynamicFee : core::TxType::Legacy)
                          .encode());
    txs.insert(txs.begin() + 7, Bytes{0x05});
    txs.push_back(signedTx(1, 3).encode());  // nonce too low: fails in the executor
    auto run = [&](bool oneThread) {
        auto f = std::make_unique<AppFixture>();
        for (std::size_t i = 0; i < txs.size(); i += 3)
            (void)f->check(txs[i]);
        Result<abci::FinalizeBlockResponse> r = std::unexpected(Error{});
        ScopedLogCapture quiet;
        if (oneThread)
            runBeside([] {}, [&] { r = f->finalize(1, txs); });
        else
            r = f->finalize(1, txs);
        EXPECT_TRUE(r.has_value());
        return std::pair{std::move(f), std::move(*r)};
    };
    const auto [two, twoResp] = run(false);
    const auto [one, oneResp] = run(true);
    EXPECT_EQ(twoResp.appHash, oneResp.appHash);
    ASSERT_EQ(twoResp.txResults.size(), txs.size());
    ASSERT_EQ(oneResp.txResults.size(), txs.size());
    for (std::size_t i = 0; i < txs.size(); ++i) {
        EXPECT_EQ(twoResp.txResults[i].code, oneResp.txResults[i].code) << i;
        EXPECT_EQ(twoResp.txResults[i].gasUsed, oneResp.txResults[i].gasUsed) << i;
        EXPECT_EQ(twoResp.txResults[i].info, oneResp.txResults[i].info) << i;
    }
    EXPECT_EQ(twoResp.txResults[7].code, 1u);
    EXPECT_EQ(twoResp.txResults.back().code, 1u);
    const auto twoBlocks = two->app->Blocks();
    const auto oneBlocks = one->app->Blocks();
    const blockRecord& a = *twoBlocks.at(1);
    const blockRecord& b = *oneBlocks.at(1);
    EXPECT_EQ(a.TxHashes.size(), 40u);
    EXPECT_EQ(a.TxHashes, b.TxHashes);
    EXPECT_EQ(a.TraceRoot, deriveTraceRoot(a.TxHashes).toBytes());
    EXPECT_EQ(a.TraceRoot, b.TraceRoot);
    EXPECT_EQ(a.StateRoot, b.StateRoot);
    EXPECT_EQ(a.DACommitment, b.DACommitment);
    EXPECT_EQ(a.LogsBloom, b.LogsBloom);
    for (const Hash& h : a.TxHashes) {
        const auto ta = two->app->txByHash(h);
        const auto tb = one->app->txByHash(h);
        ASSERT_TRUE(ta && tb && ta->Receipt && tb->Receipt);
        EXPECT_TRUE(ta->From == testAddress(1) || ta->From == testAddress(2));
        EXPECT_EQ(ta->From, tb->From);
        EXPECT_EQ(ta->Index, tb->Index);
        EXPECT_EQ(ta->Receipt->Status, tb->Receipt->Status);
        EXPECT_EQ(ta->Receipt->GasUsed, tb->Receipt->GasUsed);
    }
}

// A block's receipt blooms are built together, beside its commit: each receipt's bloom is its
// logs', the block's their OR.
TEST(OrvexApp, LargeBlockBloomsCoverEveryReceiptsLogs) {
    testing::LiveChain chain;
    std::vector<Address> calls;
    for (int i = 0; i < 301; ++i)
        calls.push_back(testing::LiveChain::logContract(static_cast<std::uint8_t>(1 + i % 2)));
    chain.block(calls);
    const auto block = chain.app->Blocks().at(chain.height());
    ASSERT_EQ(block->TxHashes.size(), calls.size());
    core::Bloom all;
    for (const Hash& h : block->TxHashes) {
        const auto tx = chain.app->txByHash(h);
        ASSERT_TRUE(tx && tx->Receipt);
        ASSERT_FALSE(tx->Receipt->Logs.empty());
        EXPECT_EQ(tx->Receipt->Bloom, bloomFromLiteLogs(tx->Receipt->Logs)) << tx->Index;
        for (std::size_t b = 0; b < all.size(); ++b)
            all[b] |= tx->Receipt->Bloom[b];
    }
    EXPECT_NE(all, core::Bloom{});
    EXPECT_EQ(block->LogsBloom, all);
}

// A FinalizeBlock that fails half-way leaves no block open: finalizing the same height again
// gives what a clean run gives, and so does the next block.
TEST(OrvexApp, FailedFinalizeLeavesNoBlockOpen) {
    const Bytes a = signedTx(1, 7).encode(), b = signedTx(2, 5).encode();
    const Bytes next = signedTx(1, 8).encode();
    AppFixture clean;
    const auto clean1 = clean.finalize(1, {a, b});
    ASSERT_TRUE(clean1.has_value());
    clean.app->Commit({});
    const auto clean2 = clean.finalize(2, {next});
    ASSERT_TRUE(clean2.has_value());

    for (const std::string step : {"begin", "commit"}) {
        SCOPED_TRACE(step);
        AppFixture f;
        f.app->setFaultHookForTesting([step](std::string_view at) -> orvex::Status {
            return at == step ? orvex::Status(fail("injected")) : ok();
        });
        ScopedLogCapture cap;
        const auto failed = f.finalize(1, {a, b});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, step + " block 1: injected");
        EXPECT_FALSE(f.app->executor()->blockOpen());
        EXPECT_TRUE(f.app->Blocks().empty());

        f.app->setFaultHookForTesting(nullptr);
        const auto again = f.finalize(1, {a, b});
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(again->appHash, clean1->appHash);
        f.app->Commit({});
        const auto second = f.finalize(2, {next});
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->appHash, clean2->appHash);
    }

    // A refused builder payment without fallback fails the block after its transactions ran:
    // they are forgotten, and the app hash stays the last committed block's.
    AppFixture f(Vars{{"ORVEX_PBS_REQUIRED", "true"},
                      {"ORVEX_ALLOW_BUILDER_FALLBACK", "false"},
                      {"ORVEX_PBS_ACTIVATE_AT", "2"}});
    ASSERT_TRUE(f.finalize(1, {a, b}).has_value());
    f.app->Commit({});
    ScopedLogCapture cap;
    // The payment is the first transaction, which does not decode; `next` runs all the same.
    const auto refused = f.finalize(2, {Bytes{0xc0}, next});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("decode builder payment tx: "))
        << refused.error().message;
    EXPECT_FALSE(f.app->executor()->blockOpen());
    EXPECT_EQ(f.app->Status().second, clean1->appHash);
}

TEST(OrvexApp, FinalizeEnforcesCertificateHashes) {
    AppFixture f(Vars{{"ORVEX_QC_ENFORCE", "true"}});
    ASSERT_TRUE(f.finalize(1, {}, Bytes(32, 1)).has_value());  // height 1 is never enforced
    ScopedLogCapture cap;
    ASSERT_TRUE(f.finalize(5, {}, Bytes{}).has_value());
    EXPECT_EQ(cap.lines().back(), "[qc] skipping enforcement at height 5: block hash not provided");
    auto bad = f.finalize(5, {}, Bytes(20, 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "block hash length 20 invalid for height 5");
    auto missing = f.finalize(6, {}, Bytes(32, 1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing quorum certificate for height 6");
}

TEST(OrvexApp, ChallengeWindowAndRetention) {
    AppFixture f(Vars{{"ORVEX_CHALLENGE_WINDOW_SEC", "600"}, {"ORVEX_RPC_RETENTION", "2"}});
    const std::int64_t T = 1'700'000'000;
    for (std::int64_t h = 1; h <= 4; ++h) {
        ASSERT_TRUE(f.finalize(h, {}, Bytes(32, static_cast<std::uint8_t>(h)), T + h).has_value());
        f.app->Commit({});
    }
    const auto blocks = f.app->Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks.at(4)->ChallengeExpiry, T + 4 + 600);
    EXPECT_FALSE(blocks.at(4)->Finalized);
    // A block time past the first windows finalizes them.
    ASSERT_TRUE(f.finalize(5, {}, Bytes(32, 5), T + 3 + 600).has_value());
    const auto after = f.app->Blocks();
    EXPECT_TRUE(after.at(4)->Finalized == false);
    // Retention counts from the committed height (4): heights 4 and the uncommitted 5 stay.
    f.app->RPC_SetRetention(1);
    EXPECT_EQ(f.app->Blocks().size(), 2u);
    f.app->RPC_SetRetention(-3);  // keep everything from now on
    ASSERT_TRUE(f.finalize(6, {}, Bytes(32, 6), T + 6).has_value());
    EXPECT_EQ(f.app->Blocks().size(), 3u);
}

TEST(OrvexApp, PrepareProposalUsesTheCommittedState) {
    AppFixture f;
    abci::PrepareProposalRequest req;
    req.height = 1;
    req.maxTxBytes = 1 << 20;
    const Bytes a8 = signedTx(1, 8).encode(), a7 = signedTx(1, 7).encode(),
                a6 = signedTx(1, 6).encode();
    req.txs = {a8, a6, a7};
    EXPECT_EQ(f.app->PrepareProposal(req)->txs, (std::vector<Bytes>{a7, a8}));
    EXPECT_EQ(f.app->ProcessProposal({})->status, abci::ProposalStatus::Accept);
    EXPECT_EQ(f.app->ExtendVote({})->voteExtension, Bytes{});
    EXPECT_EQ(f.app->VerifyVoteExtension({})->status, abci::VerifyStatus::Accept);
}

}  // namespace
}  // namespace orvex::app
