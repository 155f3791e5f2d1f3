// Certificates and builder payments inside the application: what is filed, for how long, and
// what a block's first transaction pays.

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/app/builder_receipt.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "orvex/crypto/keccak.hpp"
#include "support/test_app.hpp"
#include "support/test_tx.hpp"

namespace orvex::app {
namespace {

using testing::signedTx;
using testing::testAddress;
using testing::Vars;

// Built once and shared by every QCApp. It funds the address of key 1, whose transactions the
// payment tests send.
const std::string& genesisPath() {
    static const std::string path = testing::writeLondonGenesis(
        "qc-app", "\"" + hexData(testAddress(1)) + R"(": {"balance": "1000000000000000000000"})");
    return path;
}

struct QCApp : testing::TestApp {
    explicit QCApp(Vars vars) : TestApp(testing::appVars(genesisPath(), std::move(vars))) {}
    // Committee and attested are both 1, so any threshold from 1 to 10000 bps passes. hashByte
    // lets a second certificate for the same height differ.
    abci::VerifyStatus verify(std::int64_t height, std::uint8_t hashByte = 0xb1) {
        qcWire w;
        w.Height = static_cast<std::uint64_t>(height);
        w.Committee = 1;
        w.Attested = 1;
        w.BlockHash = Bytes(32, hashByte);
        w.Signature = Bytes{0x51};
        abci::VerifyVoteExtensionRequest req;
        req.height = height;
        req.voteExtension = encodeQCWire(w);
        return app->VerifyVoteExtension(req)->status;
    }
    // The block hash bytes match verify's default hash, and the block time is fixed.
    Result<abci::FinalizeBlockResponse> finalize(std::int64_t height, std::vector<Bytes> txs) {
        abci::FinalizeBlockRequest req;
        req.height = height;
        req.txs = std::move(txs);
        req.hash = Bytes(32, 0xb1);
        req.time.seconds = 1'700'000'000;
        return app->FinalizeBlock(req);
    }
};

// Any validator can put a certificate in its vote extension: only the next heights to commit
// are filed, one per height, and a commit drops what it passed.
TEST(QCStore, FilingWindowAndCommitBoundTheStore) {
    QCApp a({});
    ScopedLogCapture cap;
    // Nothing is committed yet, so height 0 lies below the window.
    EXPECT_EQ(a.verify(0), abci::VerifyStatus::Reject);
    EXPECT_EQ(cap.lines().back(),
              "[qc] certificate for height 0 outside the filing window [1, 8]; not filed");
    EXPECT_EQ(a.verify(1 + OrvexApp::kQCFilingWindow), abci::VerifyStatus::Reject);
    // Each height is accepted twice, yet the count stays one per height.
    for (std::int64_t h = 1; h <= OrvexApp::kQCFilingWindow; ++h) {
        EXPECT_EQ(a.verify(h), abci::VerifyStatus::Accept);
        EXPECT_EQ(a.verify(h, 0xb2), abci::VerifyStatus::Accept);  // replaces, never adds
    }
    EXPECT_EQ(a.app->pendingQCCount(), static_cast<std::size_t>(OrvexApp::kQCFilingWindow));

    // A certificate whose height is not the vote's is refused before the window is looked at.
    abci::VerifyVoteExtensionRequest other;
    other.height = 2;
    other.voteExtension = [] {
        qcWire w;
        w.Height = 3;
        w.Committee = w.Attested = 1;
        w.BlockHash = Bytes(32, 1);
        w.Signature = Bytes{1};
        return encodeQCWire(w);
    }();
    // The payload says height 3 while the vote is for height 2.
    EXPECT_EQ(a.app->VerifyVoteExtension(other)->status, abci::VerifyStatus::Reject);
    EXPECT_EQ(cap.lines().back(), "[qc] height mismatch: payload height=3 vote height=2");

    ASSERT_TRUE(a.finalize(1, {}));  // enforcement is off: nothing consumes height 1
    a.app->Commit({});
    ASSERT_TRUE(a.finalize(2, {}));
    a.app->Commit({});
    // Committing heights 1 and 2 dropped their certificates from the store.
    EXPECT_EQ(a.app->pendingQCCount(), static_cast<std::size_t>(OrvexApp::kQCFilingWindow) - 2);
    EXPECT_EQ(a.verify(2), abci::VerifyStatus::Reject);  // committed: can never be consumed
    // With committed now 2, the window runs from 3 to 2 + kQCFilingWindow.
    EXPECT_EQ(a.verify(2 + OrvexApp::kQCFilingWindow), abci::VerifyStatus::Accept);

    const std::string metrics = serializeMetrics(a.app->MetricsRegistry());
    // Four rejections: height 0, the height past the window, the height mismatch, and committed
    // height 2.
    EXPECT_NE(metrics.find(R"(orvex_abci_vote_extensions_verified_total{status="reject"} 4)"),
              std::string::npos)
        << metrics;
}

TEST(BuilderReceipt, HashesTheValueInMinimalBytes) {
    const Bytes blockHash(32, 0xb1);
    Hash txHash;
    txHash[0] = 0x7a;
    Bytes in = blockHash;
    in.insert(in.end(), txHash.data(), txHash.data() + 32);
    // 256 wei is 0x0100 in minimal big-endian bytes. The hashed input is block hash, then tx hash,
    // then amount.
    in.push_back(0x01);
    in.push_back(0x00);  // 256 wei
    EXPECT_EQ(builderReceiptHash(blockHash, txHash, uint256(256)), crypto::keccak256(in));
}

TEST(BuilderPayment, FirstTransactionPays) {
    const Bytes pays = signedTx(1, 0).encode();  // value 1 wei
    core::TxData zero = signedTx(1, 0).inner();
    zero.value = uint256(0);
    const core::Signer signer = core::Signer::london(uint256(1));
    const Bytes paysNothing =
        core::signTransaction(std::move(zero), signer, testing::testKey(1))->encode();
    const Vars required{{"ORVEX_PBS_REQUIRED", "true"}};
    struct Case {
        const char* name;
        Vars vars;
        std::int64_t height;
        std::vector<Bytes> txs;
        const char* fallbackError;  // the payment's error, logged on the fallback
        std::size_t receipts;       // held after FinalizeBlock
    };
    // receipts is how many receipts FinalizeBlock leaves. ORVEX_PBS_ACTIVATE_AT 3 keeps payments
    // off at height 2. A zero-value first transaction fails even though the one after it pays.
    const Case cases[] = {
        {"paid", required, 2, {pays}, nullptr, 1},
        {"paid at height 1: no receipt", required, 1, {pays}, nullptr, 0},
        {"not active yet", {{"ORVEX_PBS_REQUIRED", "true"}, {"ORVEX_PBS_ACTIVATE_AT", "3"}}, 2,
         {pays}, nullptr, 0},
        {"not required", {}, 2, {pays}, nullptr, 0},
        {"empty block", required, 2, {}, "builder payment required but block has no transactions",
         0},
        {"only the first transaction counts", required, 2, {paysNothing, signedTx(1, 1).encode()},
         "builder payment tx value must be > 0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QCApp a(c.vars);
        // Earlier heights are finalized and committed with their logs captured apart, so cap sees
        // only the target height.
        for (std::int64_t h = 1; h < c.height; ++h) {
            ScopedLogCapture quiet;
            ASSERT_TRUE(a.finalize(h, {}));
            a.app->Commit({});
        }
        ScopedLogCapture cap;
        ASSERT_TRUE(a.finalize(c.height, c.txs));
        EXPECT_EQ(a.app->builderReceiptCount(), c.receipts);
        const std::string fallback =
            formatf("[builder] payment missing or invalid at height %d; falling back to "
                    "self-build: %s",
                    c.height, c.fallbackError ? c.fallbackError : "");
        const auto lines = cap.lines();
        // The fallback line must appear exactly when the case expects a payment error.
        EXPECT_EQ(std::find(lines.begin(), lines.end(), fallback) != lines.end(),
                  c.fallbackError != nullptr);
        a.app->Commit({});  // a receipt no certificate check took is dropped with its height
        EXPECT_EQ(a.app->builderReceiptCount(), 0u);
    }
}

}  // namespace
}  // namespace orvex::app
