#include "orvex/app/nonce_gaps.hpp"

#include <gtest/gtest.h>

namespace orvex::app {
namespace {

Hash tx(std::uint8_t n) {
    Hash h;
    h[0] = n;
    return h;
}

TEST(NonceGapWatch, ExpiresAfterTheTtlOnly) {
    NonceGapWatch w(10, 100);
    EXPECT_FALSE(w.waitedTooLong(tx(1), 5));   // first seen at 5
    EXPECT_FALSE(w.waitedTooLong(tx(1), 14));  // waited 9
    EXPECT_TRUE(w.waitedTooLong(tx(1), 15));   // waited 10: refused, record dropped
    EXPECT_EQ(w.size(), 0u);
    EXPECT_FALSE(w.waitedTooLong(tx(1), 16));  // a resubmission starts again

    NonceGapWatch off(0, 100);
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(off.waitedTooLong(tx(1), 0));
    EXPECT_FALSE(off.waitedTooLong(tx(1), 1'000'000));
    EXPECT_EQ(off.size(), 0u);
}

TEST(NonceGapWatch, StaysWithinItsBound) {
    NonceGapWatch w(10, 3);
    for (std::uint8_t i = 1; i <= 5; ++i)
        EXPECT_FALSE(w.waitedTooLong(tx(i), 1));
    EXPECT_EQ(w.size(), 3u);  // the last two were not kept
    // Records of twice the TTL are swept; a full watch makes room that way.
    EXPECT_FALSE(w.waitedTooLong(tx(9), 21));
    EXPECT_EQ(w.size(), 1u);
}

}  // namespace
}  // namespace orvex::app
