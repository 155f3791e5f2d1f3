#include "orvex/app/proposal.hpp"

#include <gtest/gtest.h>

#include "support/test_tx.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {
namespace {

using testing::signedTx;
using testing::testAddress;

struct Fixture {
    std::unique_ptr<state::StateDB> sdb;
    SenderCache senders{true, 100};
    core::Signer signer = core::Signer::london(uint256(1));

    Fixture() {
        sdb = std::move(*state::StateDB::open(std::make_shared<state::Database>(), Hash{}));
    }

    std::vector<Bytes> run(const std::vector<Bytes>& txs,
                           std::int64_t maxBytes = 1 << 20,
                           bool withState = true) {
        return assembleProposal(txs, maxBytes, signer, senders, withState ? sdb.get() : nullptr,
                                {});
    }
};

// Keys 1 and 2, ordered by their addresses so that "A" sorts first.
std::pair<std::uint8_t, std::uint8_t> orderedKeys() {
    return testAddress(1) < testAddress(2) ? std::pair{std::uint8_t{1}, std::uint8_t{2}}
                                           : std::pair{std::uint8_t{2}, std::uint8_t{1}};
}

TEST(Proposal, OrdersBySenderThenNonceAndDropsGaps) {
    const auto [A, B] = orderedKeys();
    const Bytes a5 = signedTx(A, 5).encode(), a6 = signedTx(A, 6).encode(),
                a7 = signedTx(A, 7).encode(), a5b = signedTx(A, 5, core::TxType::Legacy).encode(),
                b0 = signedTx(B, 0).encode(), b2 = signedTx(B, 2).encode();
    struct Case {
        const char* name;
        std::vector<Bytes> in;
        std::vector<Bytes> want;
    };
    const Case cases[] = {
        {"nonce order across senders", {a6, b0, a5}, {a5, a6, b0}},
        {"gap dropped", {a5, a7}, {a5}},
        {"duplicate nonce: first wins", {a5, a5b}, {a5}},
        {"below committed nonce dropped", {signedTx(A, 4).encode(), a5}, {a5}},
        {"gap at the start of a sender", {b2, a5}, {a5}},
        {"garbage left out", {Bytes{0x05}, a5, Bytes{}}, {a5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.sdb->setNonce(testAddress(A), 5);
        EXPECT_EQ(f.run(c.in), c.want);
    }
}

TEST(Proposal, ByteLimitIsInclusiveAndEndsAssembly) {
    const auto [A, B] = orderedKeys();
    const Bytes x = signedTx(A, 0, core::TxType::DynamicFee, 1, 480).encode();
    const Bytes y = signedTx(B, 0, core::TxType::DynamicFee, 1, 480).encode();
    const auto size = static_cast<std::int64_t>(x.size());
    {
        Fixture f;
        EXPECT_EQ(f.run({x, y}, size + size / 2), std::vector<Bytes>{x});
    }
    {
        Fixture f;
        EXPECT_EQ(f.run({x, y}, size + static_cast<std::int64_t>(y.size())),
                  (std::vector<Bytes>{x, y}));
    }
    {
        // A transaction that would be skipped still ends the assembly when it does not fit.
        Fixture f;
        const Bytes gap = signedTx(A, 3, core::TxType::DynamicFee, 1, 480).encode();
        EXPECT_EQ(f.run({x, gap, y}, size + 10), std::vector<Bytes>{x});
    }
}

TEST(Proposal, UnrecoverableSendersGoFirst) {
    const auto [A, B] = orderedKeys();
    (void)B;
    // Signed for chain 7: the chain-1 signer cannot recover it.
    const Bytes foreign = signedTx(3, 9, core::TxType::DynamicFee, 7).encode();
    const Bytes a0 = signedTx(A, 0).encode();
    Fixture f;
    EXPECT_EQ(f.run({a0, foreign}), (std::vector<Bytes>{foreign, a0}));
    // The unsigned group alone overflows: only what fitted, and no sender group.
    Fixture g;
    EXPECT_EQ(g.run({a0, foreign}, static_cast<std::int64_t>(foreign.size()) - 1),
              std::vector<Bytes>{});
}

TEST(Proposal, CachedSendersSkipDecodingAndWithoutStateNoncesStartAtZero) {
    const auto [A, B] = orderedKeys();
    (void)B;
    const Bytes a0 = signedTx(A, 0).encode(), a1 = signedTx(A, 1).encode();
    Fixture f;
    EXPECT_EQ(f.run({a1, a0}, 1 << 20, /*withState=*/false), (std::vector<Bytes>{a0, a1}));
    EXPECT_EQ(f.senders.size(), 2u);  // both senders were cached on the way
    EXPECT_EQ(f.run({a1, a0}, 1 << 20, false), (std::vector<Bytes>{a0, a1}));
}

TEST(Proposal, LogsSkipsWhenAsked) {
    const auto [A, B] = orderedKeys();
    (void)B;
    const Bytes a0 = signedTx(A, 0).encode(), a2 = signedTx(A, 2).encode();
    Fixture f;
    ScopedLogCapture cap;
    assembleProposal({a0, a2}, 1 << 20, f.signer, f.senders, f.sdb.get(), {true, false});
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[prep] skipped 1 txs (nonce gaps)");
    EXPECT_EQ(lines[1], "[prep] returning 1 txs for proposal");
}

}  // namespace
}  // namespace orvex::app
