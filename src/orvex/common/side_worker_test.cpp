#include "orvex/common/side_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvex {
namespace {

// Both pieces run, whatever the side thread is doing: a piece that asks for it again (nested)
// gets both of its own pieces run on its thread; what a piece throws reaches the caller only
// once the other has ended, and the side thread serves the next caller.
TEST(SideWorker, RunsBothPiecesAndPassesFailuresOn) {
    std::vector<int> seen(4, 0);
    runBeside([&] { runBeside([&] { seen[0] = 1; }, [&] { seen[1] = 1; }); },
              [&] { runBeside([&] { seen[2] = 1; }, [&] { seen[3] = 1; }); });
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1}));

    std::atomic<bool> hereEnded{false};
    bool endedFirst = false;
    try {
        runBeside([] { throw std::runtime_error("side"); },
                  [&] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      hereEnded = true;
                  });
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "side");
        endedFirst = hereEnded;
    }
    EXPECT_TRUE(endedFirst);
}

}  // namespace
}  // namespace orvex
