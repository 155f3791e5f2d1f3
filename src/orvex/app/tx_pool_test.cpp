/*
 * Tests for the transaction object pool. The first checks that an object comes back from the pool
 * with its decoded data and cached sender cleared, that the pool keeps at most the count it was
 * built with, and that it drops an object grown past kMaxPooledTxBytes. The second runs concurrent
 * leases that each decode their own transaction. The last builds a full app from a temporary
 * genesis and checks that FinalizeBlock records every transaction under its own sender when the
 * proposal and the block decode into the same reused objects.
 */
#include "orvex/app/tx_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "orvex/app/app.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {
namespace {

// The signature fields are fixed small numbers rather than a signature from a key; these pool
// tests only decode. `dataSize` sets the payload length, so a caller can grow the data buffer past
// the pool's limit.
Bytes sampleTx(std::uint64_t nonce, std::size_t dataSize) {
    core::TxData d;
    d.type = core::TxType::DynamicFee;
    d.chainId = 1;
    d.nonce = nonce;
    d.gas = 21000;
    d.data = Bytes(dataSize, 0x01);
    d.v = 1;
    d.r = 2;
    d.s = 3;
    return core::Transaction(d).encode();
}

// Covers each value that reset must clear: the cached hash, the size, the decoded fields, and a
// sender cached for chain 1 with the same uint256{1} argument that the first test passes to
// cacheSender.
void expectCleared(const core::Transaction& tx) {
    Address got;
    EXPECT_EQ(tx.hash(), Hash{});
    EXPECT_EQ(tx.size(), 0u);
    EXPECT_FALSE(tx.cachedSender(1, uint256{1}, got));
    EXPECT_EQ(tx.inner(), core::TxData{});
}

TEST(TxPool, ClearsOnTakeAndReturnAndStaysBounded) {
    // At most two idle objects are kept.
    TxPool pool(2);
    {
        // The lease takes an object here and returns it when the block ends, which is why one
        // object is idle afterwards.
        TxPool::Lease lease(pool);
        ASSERT_TRUE(lease->decodeInto(sampleTx(5, 10)).has_value());
        Address a;
        a[0] = 9;
        // A cached sender gives the next take something it must not keep.
        lease->cacheSender(1, uint256{1}, a);
    }
    ASSERT_EQ(pool.idle(), 1u);
    // This take gets the same object back, so expectCleared shows the pool's reset ran.
    auto tx = pool.take();
    expectCleared(*tx);
    // A null pointer is not stored, so the idle count stays 0.
    pool.put(nullptr);
    EXPECT_EQ(pool.idle(), 0u);

    // Never more than maxIdle kept, and an object grown for a huge transaction is dropped.
    pool.put(std::move(tx));
    pool.put(std::make_unique<core::Transaction>());
    pool.put(std::make_unique<core::Transaction>());
    // Three objects were put but only two are kept, because the third exceeded the limit of 2.
    EXPECT_EQ(pool.idle(), 2u);
    auto big = pool.take();
    // Data of kMaxPooledTxBytes + 1 bytes makes the data capacity alone exceed the limit. Recycle
    // refuses the object, so the count stays at the one object left after the take.
    ASSERT_TRUE(big->decodeInto(sampleTx(1, kMaxPooledTxBytes + 1)).has_value());
    pool.put(std::move(big));
    EXPECT_EQ(pool.idle(), 1u);
}

// Four threads each run 500 leases against a pool of four. The yield between decoding and reading
// lets another thread run, so two leases holding one object would show up as a wrong nonce or
// size. The nonces t*1000+i are unique because i stays below 1000, and sizes of i%7 bytes resize
// the buffers on every reuse.
TEST(TxPool, ConcurrentLeasesNeverShareAnObject) {
    TxPool pool(4);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            for (std::uint64_t i = 0; i < 500; ++i) {
                const Bytes raw = sampleTx(t * 1000 + i, static_cast<std::size_t>(i % 7));
                TxPool::Lease lease(pool);
                ASSERT_TRUE(lease->decodeInto(raw).has_value());
                std::this_thread::yield();
                EXPECT_EQ(lease->nonce(), t * 1000 + i);
                EXPECT_EQ(lease->size(), raw.size());
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Once all threads finish, the idle count still cannot exceed the limit of 4.
    EXPECT_LE(pool.idle(), 4u);
}

// Chain 1 with keys 1 and 2 funded at nonce 0.
std::string genesisPath() {
    // The process id in the name keeps test processes that run in parallel from writing the same
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvex-txpool-test-genesis-" + std::to_string(::getpid()) + ".json");
    std::ofstream out(path);
    // Every fork is active from block 0 and the base fee is 1000, so both typed and legacy
    // transactions are valid in block 1.
    out << R"({"config": {"chainId": 1, "homesteadBlock": 0, "eip150Block": 0, "eip155Block": 0,
      "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0, "petersburgBlock": 0,
      "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
      "gasLimit": "0x1c9c380", "difficulty": "0x0", "baseFeePerGas": 1000,
      "alloc": {")"
        << hexData(testing::testAddress(1)) << R"(": {"balance": "1000000000000000000000"}, ")"
        << hexData(testing::testAddress(2)) << R"(": {"balance": "1000000000000000000000"}}})";
    return path.string();
}

// The proposal and then FinalizeBlock decode into the same pooled object, and FinalizeBlock
// adopts the sender the proposal recovered for A: neither B nor C may inherit it.
TEST(TxPool, FinalizeNeverCarriesASenderOverToTheNextTransaction) {
    const std::string genesis = genesisPath();
    testing::ScopedEnv env(testing::appVars(genesis));
    ScopedLogCapture quiet;
    auto app = OrvexApp::NewOrvexApp();
    // Transactions b and c come from the same key at consecutive nonces, and c is legacy, so one
    // sender sends two transaction types.
    const core::Transaction a = testing::signedTx(1, 0);
    const core::Transaction b = testing::signedTx(2, 0);
    const core::Transaction c = testing::signedTx(2, 1, core::TxType::Legacy);
    abci::PrepareProposalRequest prep;
    prep.maxTxBytes = 1 << 20;
    prep.txs = {a.encode()};
    prep.height = 1;
    prep.time.seconds = 1'700'000'000;
    // Only a is proposed, so a is the only transaction whose sender the proposal recovers.
    ASSERT_EQ(app->PrepareProposal(prep)->txs.size(), 1u);

    abci::FinalizeBlockRequest req;
    req.height = 1;
    // The two bytes 0x02 0xc0 do not decode as a transaction. They sit between a and b, so a
    // failed decode is followed by a good one, and this entry's result code must be 1.
    req.txs = {a.encode(), Bytes{0x02, 0xc0}, b.encode(), c.encode()};
    req.hash = Bytes(32, 0xab);
    req.time.seconds = 1'700'000'000;
    auto r = app->FinalizeBlock(req);
    // The file is removed before the asserts, so a failing assert does not leave it behind.
    std::filesystem::remove(genesis);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->txResults.size(), 4u);
    EXPECT_EQ(r->txResults[1].code, 1u);
    // Each indexed record must name the sender of its own key: 1 for a, and 2 for b and c. It must
    // also keep that transaction's nonce and type, so a sender or field left over from an earlier
    // transaction would fail here.
    for (const auto& [tx, key] : {std::pair{&a, 1}, std::pair{&b, 2}, std::pair{&c, 2}}) {
        const auto rec = app->txByHash(tx->hash());
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->From, testing::testAddress(static_cast<std::uint8_t>(key)));
        EXPECT_EQ(rec->Nonce, tx->nonce());
        EXPECT_EQ(rec->Type, tx->typeByte());
    }
    EXPECT_EQ(r->txResults[2].code, 0u);
    EXPECT_EQ(r->txResults[3].code, 0u);
}

}  // namespace
}  // namespace orvex::app
