/*
 * Unit tests for the fast nonce and gas readers and the two admission caches: each readable type
 * is encoded from a signed test transaction and read back, malformed byte strings must yield
 * nothing, the sender cache is checked for wholesale emptying and disabling, and the nonce cache
 * for bumping, epoch resets and its ahead record through table-driven cases.
 */
#include "orvex/app/checktx_cache.hpp"

#include <gtest/gtest.h>

#include "support/test_tx.hpp"

namespace orvex::app {
namespace {

using testing::signedTx;

TEST(FastTxNonce, ReadsEveryKnownType) {
    struct Case {
        core::TxType type;
        std::uint64_t nonce;
        std::size_t dataLen = 0;  // moves the gas limit: 21000 + 16 per byte
    };
    // Nonces 0, 300 and 0xffffffffff give an empty, a two-byte and a five-byte integer, and the
    // data lengths move the gas limit, so a wrong fee skip would read a wrong number.
    const Case cases[] = {{core::TxType::Legacy, 0},
                          {core::TxType::Legacy, 300, 3},
                          {core::TxType::AccessList, 7, 40},
                          {core::TxType::DynamicFee, 0xffffffffffULL, 1},
                          {core::TxType::StableGas, 9, 2}};
    for (const auto& c : cases) {
        const core::Transaction tx = signedTx(1, c.nonce, c.type, 1, c.dataLen);
        const Bytes raw = tx.encode();
        EXPECT_EQ(fastTxNonce(raw), c.nonce) << static_cast<int>(c.type);
        const auto head = fastTxNonceGas(raw);
        ASSERT_TRUE(head) << static_cast<int>(c.type);
        EXPECT_EQ(head->nonce, c.nonce);
        // The expected gas comes from the decoded transaction, so the fast reader is checked
        // against the full decoder.
        EXPECT_EQ(head->gas, tx.gas());
    }
}

TEST(FastTxNonce, FindsNothingInBadInput) {
    const Bytes good = signedTx(1, 5).encode();
    // A valid encoding cut after three bytes, so the list it opens is incomplete.
    Bytes truncated(good.begin(), good.begin() + 3);
    const Bytes cases[] = {
        {},
        {0x05},                          // unknown type
        {0x02},                          // type byte only
        {0x02, 0xc0},                    // empty list: no chain id
        {0x02, 0xc1, 0x01},              // chain id but no nonce
        {0xc1, 0xc0},                    // legacy whose nonce is a list
        {0x02, 0xc3, 0x01, 0x82, 0x00},  // nonce with a leading zero... and short
        truncated,
    };
    for (const auto& raw : cases) {
        EXPECT_FALSE(fastTxNonce(raw).has_value()) << raw.size();
        EXPECT_FALSE(fastTxNonceGas(raw).has_value()) << raw.size();
    }
    // The nonce is there but the list ends before the gas limit.
    const Bytes noGas = {0x02, 0xc3, 0x01, 0x05, 0x01};
    // Type 2 skips two fee items after chain id 1 and nonce 5, but only one remains, so the nonce
    // reads while the gas reader fails at the second fee item.
    EXPECT_EQ(fastTxNonce(noGas), 5u);
    EXPECT_FALSE(fastTxNonceGas(noGas).has_value());
}

TEST(SenderCache, EmptiedWholesaleWhenFull) {
    SenderCache c(true, 2);
    Hash h1, h2, h3;
    h1[0] = 1;
    h2[0] = 2;
    h3[0] = 3;
    Address a;
    a[0] = 9;
    c.set(h1, a);
    c.set(h2, a);
    EXPECT_EQ(c.size(), 2u);
    // Max 2 with two entries: the third set empties the map before inserting, leaving only h3.
    c.set(h3, a);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_FALSE(c.get(h1));
    EXPECT_EQ(c.get(h3), a);
    c.set(h1, Address{});  // zero senders are never stored
    EXPECT_EQ(c.size(), 1u);
    EXPECT_FALSE(c.get(h1));
}

TEST(SenderCache, DisabledByFlagOrLimit) {
    Hash h;
    Address a;
    a[0] = 1;
    for (auto [enabled, max] :
         {std::pair{false, std::int64_t{10}}, std::pair{true, std::int64_t{0}}}) {
        // Both a false flag and a zero limit disable the cache; set then stores nothing.
        SenderCache c(enabled, max);
        EXPECT_FALSE(c.enabled());
        c.set(h, a);
        EXPECT_FALSE(c.get(h));
    }
}

TEST(NonceCache, BumpsAndForgetsAtTheNextEpoch) {
    std::atomic<std::int64_t> epoch{0};
    NonceCache c(true, epoch);
    Address a;
    a[0] = 1;
    EXPECT_FALSE(c.get(a));
    c.set(a, 7);
    c.bump(a, 7);
    EXPECT_EQ(c.get(a), 8u);
    c.bump(a, 8);
    EXPECT_EQ(c.get(a), 9u);
    c.bump(a, 3);  // a larger entry stays
    EXPECT_EQ(c.get(a), 9u);
    // Moving the shared counter makes the next access drop every entry.
    ++epoch;
    EXPECT_FALSE(c.get(a));
    c.bump(a, 4);  // no entry: nonce + 1
    EXPECT_EQ(c.get(a), 5u);

    // A disabled cache ignores set, so get stays empty.
    NonceCache off(false, epoch);
    off.set(a, 3);
    EXPECT_FALSE(off.get(a));
}

TEST(NonceCache, MovesPastNoncesAdmittedAhead) {
    const auto run = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint64_t> all;
        for (std::uint64_t n = from; n <= to; ++n)
            all.push_back(n);
        return all;
    };
    struct Case {
        const char* name;
        std::vector<std::uint64_t> ahead;  // recorded before the entry's own nonce is bumped
        std::uint64_t bumped;
        std::uint64_t want;
    };
    // Traced with the entry at 10: {12, 11, 13} sets bits 1, 0 and 2, and bump(10) reaches 11 then
    // runs on to 14; with {11, 12, 14}, 13 is missing, so next stops at 13.
    const Case cases[] = {
        {"nothing ahead", {}, 10, 11},
        {"a filled gap", {12, 11, 13}, 10, 14},
        {"stops at the next gap", {11, 12, 14}, 10, 13},
        {"below the entry or at it: ignored", {3, 10}, 10, 11},
        {"run across the two record words, up to its last nonce",
         run(11, 10 + NonceCache::kAheadRecord), 10, 11 + NonceCache::kAheadRecord},
        {"beyond the record: not kept", run(11, 11 + NonceCache::kAheadRecord), 10,
         11 + NonceCache::kAheadRecord},
        {"a bump past recorded nonces keeps the run after it", {11, 13, 14}, 12, 15},
    };
    std::atomic<std::int64_t> epoch{0};
    Address a;
    a[0] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache per case so no record carries over; the epoch counter stays at 0
        // throughout this loop.
        NonceCache cache(true, epoch);
        cache.set(a, 10);
        for (auto n : c.ahead)
            cache.admitAhead(a, n);
        // Recording ahead never moves next on its own; only bump does.
        EXPECT_EQ(cache.get(a), 10u);
        cache.bump(a, c.bumped);
        EXPECT_EQ(cache.get(a), c.want);
    }
    // A record is one epoch's: after the next one nothing ahead is remembered.
    NonceCache cache(true, epoch);
    cache.set(a, 10);
    cache.admitAhead(a, 11);
    // The epoch change makes the following set start from an empty map, so 11 is no longer
    // recorded and bump(10) gives 11 rather than 12.
    ++epoch;
    cache.set(a, 10);
    cache.bump(a, 10);
    EXPECT_EQ(cache.get(a), 11u);
    cache.admitAhead(Address{}, 3);  // no entry: nothing kept
    EXPECT_FALSE(cache.get(Address{}));
}

}  // namespace
}  // namespace orvex::app
