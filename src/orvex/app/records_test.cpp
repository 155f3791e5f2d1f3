/*
 * Checks that receiptToLite keeps the logs and bloom only when asked, and that a bloom rebuilt
 * from the kept logs equals the executor's. Also checks that cloneBlockRecord copies the hash
 * bytes and DA parameters, so changing the copy leaves the source intact.
 */
#include "orvex/app/records.hpp"

#include <gtest/gtest.h>

namespace orvex::app {
namespace {

// A 32-byte value with every byte set to tag.
Bytes hash32(std::uint8_t tag) {
    return Bytes(32, tag);
}

TEST(Records, ReceiptToLiteHonoursTheLogSwitch) {
    core::Receipt r;
    r.status = 1;
    r.gasUsed = 21000;
    r.cumulativeGasUsed = 42000;
    state::Log l;
    l.address[0] = 1;
    l.topics.push_back(Hash{});
    l.data = {1, 2};
    l.index = 3;
    r.logs.push_back(l);
    // Taking the bloom from the logs makes it comparable with the bloom rebuilt from the lite
    // logs.
    r.bloom = core::logsBloom(r.logs);
    r.effectiveGasPrice = uint256(7);

    const liteReceipt with = receiptToLite(r, true);
    ASSERT_EQ(with.Logs.size(), 1u);
    EXPECT_EQ(with.Logs[0].Index, 3u);
    EXPECT_EQ(with.Bloom, r.bloom);
    EXPECT_EQ(bloomFromLiteLogs(with.Logs), r.bloom);
    EXPECT_EQ(*with.EffectiveGasPrice, 7);

    const liteReceipt without = receiptToLite(r, false);
    EXPECT_TRUE(without.Logs.empty());
    EXPECT_EQ(without.Bloom, core::Bloom{});
    EXPECT_FALSE(without.LogsTruncated);
    EXPECT_EQ(bloomFromLiteLogs({}), core::Bloom{});
    EXPECT_FALSE(receiptToLite(nullptr, true).has_value());
}

TEST(Records, CloneIsDeep) {
    auto rec = std::make_shared<blockRecord>();
    rec->BlockHash = hash32(1);
    rec->daParams = std::make_shared<DAParams>();
    rec->daParams->Providers = {"a"};
    auto copy = cloneBlockRecord(rec);
    // Changes to the copy's bytes and provider list must not show through in rec.
    copy->BlockHash[0] = 9;
    copy->daParams->Providers.push_back("b");
    EXPECT_EQ(rec->BlockHash, hash32(1));
    EXPECT_EQ(rec->daParams->Providers.size(), 1u);
    EXPECT_EQ(cloneBlockRecord(nullptr), nullptr);
}

}  // namespace
}  // namespace orvex::app
