#include "orvex/app/mempool_index.hpp"

#include <gtest/gtest.h>

namespace orvex::app {
namespace {

Address addr(std::uint8_t n) {
    Address a;
    a[19] = n;
    return a;
}

Hash hashOf(std::uint8_t n) {
    Hash h;
    h[31] = n;
    return h;
}

WaitingTx waiting(std::uint8_t id, std::uint8_t sender, std::uint64_t nonce, std::uint64_t cap,
                  std::uint64_t tip, std::size_t size = 100) {
    WaitingTx w;
    w.hash = hashOf(id);
    w.sender = addr(sender);
    w.nonce = nonce;
    w.feeCap = uint256(cap);
    w.tip = uint256(tip);
    w.raw.assign(size, id);
    return w;
}

TEST(MempoolIndex, ReplacementRule) {
    struct Case {
        const char* name;
        std::uint64_t oldCap, oldTip, newCap, newTip;
        bool outbids;
    };
    const Case cases[] = {
        {"both exactly 10% higher", 1000, 100, 1100, 110, true},
        {"both well above", 1000, 100, 5000, 500, true},
        {"cap 1 wei short", 1000, 100, 1099, 110, false},
        {"tip 1 wei short", 1000, 100, 1100, 109, false},
        {"cap raised, tip equal", 1000, 100, 2000, 100, false},
        {"equal fees", 1000, 100, 1000, 100, false},
        {"lower fees", 1000, 100, 900, 90, false},
        // Legacy: the gas price is both cap and tip.
        {"legacy exactly 10% higher", 20, 20, 22, 22, true},
        {"legacy 21 over 20", 20, 20, 21, 21, false},
        // 10% of a value below 10 rounds to nothing, yet the bump must still be higher.
        {"tiny tip: same", 1000, 5, 1100, 5, false},
        {"tiny tip: one more", 1000, 5, 1100, 6, true},
        {"zero tip must rise", 1000, 0, 1100, 0, false},
        {"zero tip raised", 1000, 0, 1100, 1, true},
        // 1-gwei cap: the exact threshold is 1.1 gwei.
        {"1 gwei exact", 1'000'000'000, 1'000'000'000, 1'100'000'000, 1'100'000'000, true},
        {"1 gwei short", 1'000'000'000, 1'000'000'000, 1'099'999'999, 1'100'000'000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outbids(uint256(c.oldCap), uint256(c.oldTip), uint256(c.newCap),
                          uint256(c.newTip)),
                  c.outbids)
            << c.name;
    // A cap whose 10% bump does not fit in 256 bits cannot be outbid.
    const uint256 max = ~uint256(0);
    EXPECT_FALSE(outbids(max - uint256(5), uint256(1), max, uint256(2)));
}

TEST(MempoolIndex, OffersBySenderAndNonce) {
    MempoolIndex ix(10, 1 << 20);
    using O = MempoolIndex::Offer;
    EXPECT_EQ(ix.offer(waiting(1, 1, 7, 1000, 100), 1), O::Added);
    EXPECT_EQ(ix.offer(waiting(2, 1, 8, 1000, 100), 1), O::Added);  // other nonce: its own slot
    EXPECT_EQ(ix.offer(waiting(3, 2, 7, 1000, 100), 1), O::Added);  // other sender too
    EXPECT_EQ(ix.offer(waiting(1, 1, 7, 1000, 100), 1), O::Known);
    EXPECT_EQ(ix.offer(waiting(4, 1, 7, 1099, 500), 1), O::Underpriced);
    EXPECT_EQ(ix.liveAt(addr(1), 7), hashOf(1));
    EXPECT_EQ(ix.offer(waiting(5, 1, 7, 1100, 110, 40), 1), O::Replaced);
    EXPECT_EQ(ix.liveAt(addr(1), 7), hashOf(5));
    EXPECT_TRUE(ix.superseded(hashOf(1), addr(1), 7));
    EXPECT_FALSE(ix.superseded(hashOf(5), addr(1), 7));
    EXPECT_FALSE(ix.superseded(hashOf(9), addr(1), 9));  // nothing waits there
    EXPECT_FALSE(ix.byHash(hashOf(1)));
    EXPECT_EQ(ix.liveAt(addr(1), 8), hashOf(2));  // the other nonce is untouched
    EXPECT_EQ(ix.size(), 3u);
    EXPECT_EQ(ix.bytes(), 240u);

    const auto mine = ix.list(addr(1));
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].hash, hashOf(5));
    EXPECT_EQ(mine[1].hash, hashOf(2));
    EXPECT_EQ(ix.list().size(), 3u);

    const std::pair<Address, std::uint64_t> minedSlots[] = {{addr(1), 7}, {addr(9), 1}};
    ix.mined(minedSlots);  // a slot nothing waits at is passed over
    ix.erase(hashOf(3));
    ix.erase(hashOf(3));  // gone already: nothing happens
    EXPECT_EQ(ix.size(), 1u);
    EXPECT_EQ(ix.bytes(), 100u);
    EXPECT_FALSE(ix.liveAt(addr(1), 7));
}

// The index never holds more than its bounds; entries no re-check has seen at the last two
// heights make room first, live ones are never pushed out.
TEST(MempoolIndex, StaysWithinItsBounds) {
    using O = MempoolIndex::Offer;
    MempoolIndex ix(2, 250);
    EXPECT_EQ(ix.offer(waiting(1, 1, 0, 10, 10), 5), O::Added);
    EXPECT_EQ(ix.offer(waiting(2, 1, 1, 10, 10), 5), O::Added);
    EXPECT_EQ(ix.offer(waiting(3, 1, 2, 10, 10), 5), O::NotIndexed);  // both live
    ix.touch(hashOf(2), 6);
    // At height 7 the entry last seen at 5 counts as gone, the one seen at 6 does not.
    EXPECT_EQ(ix.offer(waiting(3, 1, 2, 10, 10), 7), O::Added);
    EXPECT_TRUE(ix.byHash(hashOf(2)));
    EXPECT_FALSE(ix.byHash(hashOf(1)));
    // Bytes: a replacement that would pass the byte bound drops the slot instead.
    EXPECT_EQ(ix.offer(waiting(4, 1, 2, 20, 20, 200), 7), O::NotIndexed);
    EXPECT_FALSE(ix.liveAt(addr(1), 2));
    EXPECT_EQ(ix.bytes(), 100u);
    EXPECT_EQ(ix.offer(waiting(5, 2, 0, 10, 10, 151), 7), O::NotIndexed);
    EXPECT_EQ(ix.offer(waiting(5, 2, 0, 10, 10, 150), 7), O::Added);
    EXPECT_EQ(ix.bytes(), 250u);
}

}  // namespace
}  // namespace orvex::app
