/*
 * Tests assembleProposal through a Fixture that holds a fresh committed state, a sender cache and
 * a chain-1 London signer, and checks the exact list of encoded transactions it returns. The cases
 * cover sender and nonce ordering, nonce gaps, duplicates, the byte and gas limits, senders that
 * cannot be recovered, the cached-sender path and the skip log. Most cases build a new Fixture so
 * that cached senders and set nonces do not carry over. Test keys are ordered by address first,
 * because sender groups come out in address order.
 */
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
    // Lives as long as the Fixture, so a second run on the same Fixture finds the senders that the
    // first run recovered and cached.
    SenderCache senders{true, 100};
    // Chain id 1 matches the one withGas signs with, so recovery succeeds for those transactions.
    core::Signer signer = core::Signer::london(uint256(1));

    Fixture() {
        // A new database opened at the zero hash gives empty committed state: every sender's
        // committed nonce is 0 until a test sets it.
        sdb = std::move(*state::StateDB::open(std::make_shared<state::Database>(), Hash{}));
    }

    // Defaults are 1 MiB of bytes and 30,000,000 gas. The call passes no logging, scratch object
    // or mempool.
    std::vector<Bytes> run(const std::vector<Bytes>& txs,
                           std::int64_t maxBytes = 1 << 20,
                           bool withState = true,
                           std::uint64_t maxGas = 30'000'000) {
        return assembleProposal(txs, maxBytes, maxGas, signer, senders,
                                withState ? sdb.get() : nullptr, {});
    }
};

// Keys 1 and 2, ordered by their addresses so that "A" sorts first.
std::pair<std::uint8_t, std::uint8_t> orderedKeys() {
    // Whichever key has the smaller address becomes A. Its group is then emitted first by the
    // address-ordered map.
    return testAddress(1) < testAddress(2) ? std::pair{std::uint8_t{1}, std::uint8_t{2}}
                                           : std::pair{std::uint8_t{2}, std::uint8_t{1}};
}

TEST(Proposal, OrdersBySenderThenNonceAndDropsGaps) {
    const auto [A, B] = orderedKeys();
    // a5b has the same sender and nonce as a5 but a legacy encoding, so the two are different
    // bytes competing for one nonce.
    const Bytes a5 = signedTx(A, 5).encode(), a6 = signedTx(A, 6).encode(),
                a7 = signedTx(A, 7).encode(), a5b = signedTx(A, 5, core::TxType::Legacy).encode(),
                b0 = signedTx(B, 0).encode(), b2 = signedTx(B, 2).encode();
    struct Case {
        const char* name;
        std::vector<Bytes> in;
        std::vector<Bytes> want;
    };
    // Trace of the first case with A committed at 5: [a6, b0, a5] groups into A:[a5, a6] after the
    // sort and B:[b0]. A comes first, giving a5, a6, b0. For a duplicate, stable_sort keeps a5
    // ahead, and once expected is 6 the nonce-5 a5b is skipped.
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
        // B keeps committed nonce 0, so b2 starts with a gap.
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
        // Room for x and half of x again holds x only: y would push the total past the limit.
        EXPECT_EQ(f.run({x, y}, size + size / 2), std::vector<Bytes>{x});
    }
    {
        Fixture f;
        // A limit equal to the two sizes summed admits both, since fitsBytes compares with <=.
        EXPECT_EQ(f.run({x, y}, size + static_cast<std::int64_t>(y.size())),
                  (std::vector<Bytes>{x, y}));
    }
    {
        // A gap is skipped whatever its size; y, which does not fit, is left out.
        Fixture f;
        const Bytes gap = signedTx(A, 3, core::TxType::DynamicFee, 1, 480).encode();
        // The nonce-3 transaction fails the nonce check, which runs before any size check.
        EXPECT_EQ(f.run({x, gap, y}, size + 10), std::vector<Bytes>{x});
    }
}

/// A dynamic-fee transfer from test key `key` with the given gas limit and call data size.
Bytes withGas(std::uint8_t key, std::uint64_t nonce, std::uint64_t gas, std::size_t dataLen = 0) {
    // Call data is dataLen copies of 0x11, so dataLen grows a transaction's size without changing
    // its gas.
    core::TxData d;
    d.type = core::TxType::DynamicFee;
    d.chainId = uint256(1);
    d.nonce = nonce;
    d.gasTipCap = uint256(1);
    d.gasFeeCap = uint256(1'000'000'000);
    d.gas = gas;
    d.to = testAddress(9);
    d.data.assign(dataLen, 0x11);
    return core::signTransaction(std::move(d), core::Signer::london(uint256(1)),
                                 testing::testKey(key))
        ->encode();
}

TEST(Proposal, GasAndByteLimitsHoldBackOnlyTheSenderThatDoesNotFit) {
    const auto [A, B] = orderedKeys();
    constexpr std::uint64_t kHeavy = 400'000, kLight = 21'000;
    const Bytes a0 = withGas(A, 0, kHeavy), a1 = withGas(A, 1, kHeavy),
                a2 = withGas(A, 2, kHeavy), a1Huge = withGas(A, 1, 700'000),
                a2Light = withGas(A, 2, kLight), b0 = withGas(B, 0, kLight),
                b1 = withGas(B, 1, kLight), aBig = withGas(A, 1, kLight, 480),
                aOver = withGas(A, 0, 2'000'000);
    // One light transfer's encoded size is the unit for the byte-limit case.
    const auto small = static_cast<std::int64_t>(b0.size());
    constexpr std::int64_t kNoByteLimit = 1 << 20;
    struct Case {
        const char* name;
        std::vector<Bytes> in;
        std::int64_t maxBytes;
        std::uint64_t maxGas;
        std::vector<Bytes> want;
    };
    // Traces: 2·400,000 + 21,000 = 821,000 leaves exactly 21,000 for b0. At 820,999 only 20,999
    // remain, so b0 waits. At 1,000,000, a2 needs 400,000 but 200,000 remain, so a2 waits while b0
    // and b1 (42,000) fit. At 500,000, a1Huge breaks A's queue, so a2Light is never tried. With
    // maxGas 0, fitsGas is always true.
    const Case cases[] = {
        {"gas exactly at the limit", {a0, a1, b0}, kNoByteLimit, 2 * kHeavy + kLight, {a0, a1, b0}},
        {"one gas unit short", {a0, a1, b0}, kNoByteLimit, 2 * kHeavy + kLight - 1, {a0, a1}},
        {"heavy sender's later nonces wait, light sender fits",
         {a0, a1, a2, b0, b1}, kNoByteLimit, 1'000'000, {a0, a1, b0, b1}},
        {"a lighter later nonce waits behind one that does not fit",
         {a0, a1Huge, a2Light, b0}, kNoByteLimit, 500'000, {a0, b0}},
        {"a transaction above the block gas limit holds back its sender only",
         {aOver, b0}, kNoByteLimit, 1'000'000, {b0}},
        {"no gas limit known", {a0, a1, a2, b0}, kNoByteLimit, 0, {a0, a1, a2, b0}},
        {"bytes: one sender's overflow does not end the others",
         {a0, aBig, a2Light, b0}, 3 * small, 30'000'000, {a0, b0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The second pass reads nonce and gas from the cached senders' raw bytes.
        for (const char* pass : {"decoded", "cached senders"}) {
            SCOPED_TRACE(pass);
            EXPECT_EQ(f.run(c.in, c.maxBytes, true, c.maxGas), c.want);
        }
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
    // In the unsigned group a byte overflow jumps past all sender groups, so a0 is not even tried.
    EXPECT_EQ(g.run({a0, foreign}, static_cast<std::int64_t>(foreign.size()) - 1),
              std::vector<Bytes>{});
}

TEST(Proposal, CachedSendersSkipDecodingAndWithoutStateNoncesStartAtZero) {
    const auto [A, B] = orderedKeys();
    (void)B;
    const Bytes a0 = signedTx(A, 0).encode(), a1 = signedTx(A, 1).encode();
    Fixture f;
    // Without state every expected nonce is 0, so [a1, a0] sorts into a0, a1.
    EXPECT_EQ(f.run({a1, a0}, 1 << 20, /*withState=*/false), (std::vector<Bytes>{a0, a1}));
    EXPECT_EQ(f.senders.size(), 2u);  // both senders were cached on the way
    // This run finds both senders in the cache and reads nonce and gas from the raw bytes.
    EXPECT_EQ(f.run({a1, a0}, 1 << 20, false), (std::vector<Bytes>{a0, a1}));
}

TEST(Proposal, LogsSkipsWhenAsked) {
    const auto [A, B] = orderedKeys();
    (void)B;
    const Bytes a0 = signedTx(A, 0).encode(), a2 = signedTx(A, 2).encode();
    Fixture f;
    ScopedLogCapture cap;
    // With prepLog on and per-skip lines off, a2 (expected 1) is only counted. Nothing waits and
    // maxGas 0 sets no gas limit, so just the summary and the return line are logged.
    assembleProposal({a0, a2}, 1 << 20, 0, f.signer, f.senders, f.sdb.get(), {true, false});
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[prep] skipped 1 txs (nonce gaps)");
    EXPECT_EQ(lines[1], "[prep] returning 1 txs for proposal");
}

}  // namespace
}  // namespace orvex::app
