#include "orvex/rpc/sync_watch.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace orvex::rpc {
namespace {

TEST(SyncWatch, ParsesCometStatus) {
    const auto parse = [](std::string_view text) {
        return parseCometSyncInfo(boost::json::parse(text).as_object());
    };
    const auto ok = parse(
        R"({"result":{"sync_info":{"latest_block_height":"42","catching_up":false}}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->latestHeight, 42);
    EXPECT_FALSE(ok->catchingUp);
    for (const char* bad : {R"({})", R"({"result":{}})",
                            R"({"result":{"sync_info":{"latest_block_height":42,"catching_up":false}}})",
                            R"({"result":{"sync_info":{"latest_block_height":"-1","catching_up":false}}})",
                            R"({"result":{"sync_info":{"latest_block_height":"7"}}})"})
        EXPECT_FALSE(parse(bad)) << bad;
}

TEST(SyncWatch, SyncingUntilCaughtUpWithCometBFT) {
    std::optional<CometSyncInfo> comet;
    std::int64_t app = 3;
    SyncWatch w([&] { return comet; }, [&] { return app; });
    const auto check = [&](bool syncing, std::int64_t highest) {
        w.pollOnce();
        const auto v = w.view();
        EXPECT_EQ(v.syncing, syncing);
        EXPECT_EQ(v.currentBlock, app);
        EXPECT_EQ(v.highestBlock, highest);
        EXPECT_EQ(v.startingBlock, 3);
    };
    check(true, 3);  // CometBFT not up yet: it is still replaying into us
    comet = CometSyncInfo{10, false};
    check(true, 10);  // behind its store
    app = 9;
    check(false, 10);  // one behind: the block being finalized
    comet = CometSyncInfo{10, true};
    check(true, 10);  // block sync fetching from peers
    comet = CometSyncInfo{11, false};
    app = 11;
    check(false, 11);
    comet.reset();
    check(false, 11);  // a silent CometBFT changes nothing once caught up
}

}  // namespace
}  // namespace orvex::rpc
