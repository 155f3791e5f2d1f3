// Quorum certificates and builder receipts end to end: the real orvex-abci binary, driven over
// its ABCI socket with hand-built certificates in VerifyVoteExtension, then FinalizeBlock.
//   qc_abci_test <orvex-abci>      (exits 77 when the binary is missing)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "orvex/app/qc_wire.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "support/abci_process.hpp"
#include "support/test_env.hpp"
#include "support/test_tx.hpp"

namespace orvex::abci::testapp {
namespace {

using app::qcWire;
using app::testing::signedTx;
using app::testing::testAddress;
using app::testing::Vars;

// Path of the orvex-abci binary. main sets it from argv[1] before any test runs, and each Chain
// starts its process from it.
std::string gBinary;

// The genesis is written once per test process, through a function-local static, and every Chain
// reuses the path. It funds only testAddress(1), the key that signs every payment transaction
// below.
const std::string& genesisPath() {
    static const std::string path = app::testing::writeLondonGenesis(
        "qc-abci", "\"" + hexData(testAddress(1)) + R"(": {"balance": "1000000000000000000000"})");
    return path;
}

std::string hashOf(std::uint8_t b) {
    return std::string(32, static_cast<char>(b));
}

// Builds a certificate for `height` naming `blockHash` that passes the default checks: version 1
// and 3 of 4 attested (7500 bps, above the 6667 bps default the log lines below show). State root,
// signature and bitmap are fixed filler. Each test then edits one field from here.
qcWire certificate(std::int64_t height, const std::string& blockHash) {
    qcWire w;
    w.Version = 1;
    w.Height = static_cast<std::uint64_t>(height);
    w.Committee = 4;
    w.Attested = 3;
    w.BlockHash = Bytes(blockHash.begin(), blockHash.end());
    w.StateRoot = Bytes(32, 0x5e);
    w.Timestamp = 1'700'000'000;
    w.Signature = Bytes(96, 0x51);
    w.Bitmap = Bytes{0x0e};
    return w;
}

/// A chain run by one orvex-abci process.
struct Chain {
    AbciProcess p;
    explicit Chain(Vars vars) : p(gBinary, withGenesis(std::move(vars))) {}
    // Defaults come first and the caller's settings after, so a test can override
    // ORVEX_PBS_REQUIRED. This works because AbciProcess lets the later setting of a name win.
    static Vars withGenesis(Vars v) {
        Vars all{{"ORVEX_GENESIS", genesisPath()}, {"ORVEX_PBS_REQUIRED", "false"}};
        all.insert(all.end(), v.begin(), v.end());
        return all;
    }

    // Sends the certificate as the vote extension for `height`. The request hash and validator
    // address are fixed filler, so the answer depends only on the certificate fields.
    pb::ResponseVerifyVoteExtension::VerifyStatus verify(std::int64_t height, const qcWire& w) {
        pb::Request r;
        auto* v = r.mutable_verify_vote_extension();
        v->set_height(height);
        v->set_hash(hashOf(0xee));
        v->set_validator_address(std::string(20, '\x01'));
        const Bytes ext = app::encodeQCWire(w);
        v->set_vote_extension(std::string(ext.begin(), ext.end()));
        const pb::Response resp = p.call(r);
        EXPECT_TRUE(resp.has_verify_vote_extension());
        return resp.verify_vote_extension().status();
    }

    /// FinalizeBlock then, when it succeeded, Commit; the error text of a failure, else "".
    std::string block(std::int64_t height,
                      const std::string& hash,
                      const std::vector<Bytes>& txs = {},
                      std::int64_t time = 1'700'000'000) {
        pb::Request r;
        auto* f = r.mutable_finalize_block();
        f->set_height(height);
        f->set_hash(hash);
        // The default timestamp is a fixed time. EnforcementFromTheScheduledActivationHeight
        // passes the wall-clock time instead.
        f->mutable_time()->set_seconds(time);
        f->set_proposer_address(std::string(20, '\x02'));
        for (const Bytes& tx : txs)
            f->add_txs(std::string(tx.begin(), tx.end()));
        const pb::Response resp = p.call(r);
        // An exception answer returns its text straight away, so no Commit follows a failed block.
        if (resp.has_exception())
            return resp.exception().error();
        EXPECT_TRUE(resp.has_finalize_block());
        pb::Request c;
        c.mutable_commit();
        EXPECT_TRUE(p.call(c).has_commit());
        return "";
    }

    // Searches the whole log written so far, so a line logged by an earlier step also matches.
    bool logged(const std::string& line) { return p.log().find(line) != std::string::npos; }
};

constexpr auto kAccept = pb::ResponseVerifyVoteExtension::ACCEPT;
constexpr auto kReject = pb::ResponseVerifyVoteExtension::REJECT;

TEST(QCAbci, DecoderEdgesReplacementAndMissingCertificate) {
    Chain c(Vars{{"ORVEX_QC_ENFORCE", "true"}});
    ASSERT_NE(c.p.client(), nullptr) << c.p.log();
    ASSERT_EQ(c.block(1, hashOf(1)), "");  // height 1 is never enforced

    struct Case {
        const char* name;
        std::function<void(qcWire&)> edit;
        const char* logLine;
    };
    const Case refused[] = {
        {"version 3", [](qcWire& w) { w.Version = 3; },
         "[qc] decode error: unsupported quorum certificate version 3"},
        {"attested above committee",
         [](qcWire& w) {
             w.Committee = 5;
             w.Attested = 6;
         },
         "[qc] decode error: invalid attested count 6 for committee 5"},
        {"31-byte hash", [](qcWire& w) { w.BlockHash.resize(31); },
         "[qc] decode error: block hash must be 32 bytes (got 31)"},
        {"2 of 3 under 6667 bps",
         [](qcWire& w) {
             w.Committee = 3;
             w.Attested = 2;
         },
         "[qc] threshold check failed: attested weight 2 of 3 below threshold 6667 bps"},
        {"another height", [](qcWire& w) { w.Height = 3; },
         "[qc] height mismatch: payload height=3 vote height=2"},
    };
    // Each case starts from a fresh valid certificate for height 2 and changes one field, so the
    // rejection and its log line come from that edit alone. For "2 of 3", 2/3 is about 6666.7 bps,
    // under the 6667 threshold.
    for (const Case& k : refused) {
        SCOPED_TRACE(k.name);
        qcWire w = certificate(2, hashOf(2));
        k.edit(w);
        EXPECT_EQ(c.verify(2, w), kReject);
        EXPECT_TRUE(c.logged(k.logLine)) << c.p.log();
    }

    // A short state root is accepted (as zero); a second certificate replaces the first, so
    // the block named by the second one is the one that passes.
    qcWire first = certificate(2, hashOf(0x99));
    first.StateRoot.resize(10);
    EXPECT_EQ(c.verify(2, first), kAccept);
    EXPECT_EQ(c.verify(2, certificate(2, hashOf(2))), kAccept);
    EXPECT_EQ(c.block(2, hashOf(2)), "");

    // The certificates given at height 2 do not cover height 3, and none was sent for it.
    EXPECT_EQ(c.block(3, hashOf(3)), "missing quorum certificate for height 3");
}

TEST(QCAbci, EnforcementFromTheScheduledActivationHeight) {
    Chain c(Vars{{"ORVEX_QC_ENFORCE", "true"}, {"ORVEX_QC_ACTIVATE_WITHIN", "3"}});
    ASSERT_NE(c.p.client(), nullptr) << c.p.log();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The first live block schedules enforcement three heights on.
    ASSERT_EQ(c.block(1, hashOf(1), {}, now), "");
    // The scheduled height is the first block's height plus within: 1 + 3 = 4. Heights 2 and 3
    // still pass without a certificate, and 4 is the first one refused.
    EXPECT_TRUE(c.logged("[qc] scheduled QC enforcement at height 4 (within=3)")) << c.p.log();
    EXPECT_EQ(c.block(2, hashOf(2), {}, now), "");
    EXPECT_EQ(c.block(3, hashOf(3), {}, now), "");
    EXPECT_EQ(c.block(4, hashOf(4), {}, now), "missing quorum certificate for height 4");
}

TEST(QCAbci, ThresholdAndBuilderReceipts) {
    Chain c(Vars{{"ORVEX_QC_ENFORCE", "true"},
                 {"ORVEX_QC_THRESHOLD_BPS", "6666"},
                 {"ORVEX_PBS_REQUIRED", "true"},
                 {"ORVEX_ALLOW_BUILDER_FALLBACK", "false"}});
    ASSERT_NE(c.p.client(), nullptr) << c.p.log();
    // Every block opens with its builder's payment: 1 wei from key 1.
    const auto payment = [](std::uint64_t nonce) { return signedTx(1, nonce); };
    // What the certificate producer computes: keccak(block hash ‖ tx hash ‖ value bytes).
    const auto receiptOf = [](const std::string& blockHash, const core::Transaction& tx) {
        Bytes in(blockHash.begin(), blockHash.end());
        in.insert(in.end(), tx.hash().data(), tx.hash().data() + 32);
        // The value byte of the 1-wei payment.
        in.push_back(0x01);
        return crypto::keccak256(in).toBytes();
    };
    // Each payment uses the next nonce of key 1 (0, 1, 2), since each committed block consumes
    // one.
    ASSERT_EQ(c.block(1, hashOf(1), {payment(0).encode()}), "");

    qcWire two = certificate(2, hashOf(2));
    two.Committee = 3;
    // With the threshold lowered to 6666 bps, 2 of 3 (about 6666.7 bps) now passes. The first test
    // refuses this same pair under the default threshold.
    two.Attested = 2;  // enough at 6666 bps
    // The receipt covers hashOf(2), the hash FinalizeBlock is given, and the payment included in
    // that block. BuilderAmount 1 matches the 1-wei value byte in receiptOf.
    two.BuilderReceipt = receiptOf(hashOf(2), payment(1));
    two.BuilderAmount = 1;
    EXPECT_EQ(c.verify(2, two), kAccept);
    EXPECT_EQ(c.block(2, hashOf(2), {payment(1).encode()}), "");

    // Same amount, but the receipt of another block.
    qcWire three = certificate(3, hashOf(3));
    three.BuilderReceipt = receiptOf(hashOf(0x33), payment(2));
    three.BuilderAmount = 1;
    // VerifyVoteExtension still accepts, because the receipt is only compared with the block in
    // FinalizeBlock. There the block hash hashOf(3) differs from the hashOf(0x33) the receipt was
    // built over.
    EXPECT_EQ(c.verify(3, three), kAccept);
    EXPECT_EQ(c.block(3, hashOf(3), {payment(2).encode()}), "builder receipt mismatch at height 3");
}

}  // namespace
}  // namespace orvex::abci::testapp

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed gtest's own flags from argv, so argv[1] is the binary
    // path.
    if (argc < 2 || !std::filesystem::exists(argv[1])) {
        std::fprintf(stderr, "usage: qc_abci_test <orvex-abci>; binary not found, skipping\n");
        return 77;
    }
    orvex::abci::testapp::gBinary = argv[1];
    return RUN_ALL_TESTS();
}
