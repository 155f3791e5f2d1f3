// The index files survive a killed process: a writer persisting blocks (store batch, then
// snapshot) is killed with SIGKILL at random points, again and again, and after every kill the
// store opens with exactly the blocks written so far (at most the one in flight beyond what the
// writer reported complete) and the snapshot parses with the last completed snapshot or the
// next one.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvex/app/index_store.hpp"
#include "orvex/app/persist_forms.hpp"
#include "orvex/common/durable_file.hpp"

namespace orvex::app {
namespace {

struct Progress {
    std::int64_t kv = 0;
    std::int64_t snap = 0;
};

/// Runs the writer until it has reported `lines` more writes, waits `delay`, kills it, and
/// returns what it reported before dying.
Progress runAndKill(const std::string& dir, int lines, std::chrono::microseconds delay) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(ORVEX_INDEX_CRASH_WRITER, ORVEX_INDEX_CRASH_WRITER, dir.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    Progress p;
    std::string pending;
    const auto consume = [&](bool untilLines) {
        char buf[4096];
        for (;;) {
            if (untilLines && lines <= 0)
                return;
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                --lines;
                if (line.starts_with("kv "))
                    p.kv = std::stoll(line.substr(3));
                else if (line.starts_with("snap "))
                    p.snap = std::stoll(line.substr(5));
            }
        }
    };
    consume(true);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    consume(false);  // what it reported before the kill is still in the pipe
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "writer ended on its own, status " << status;
    return p;
}

TEST(IndexCrashSafety, SurvivesSigkillAtRandomPoints) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orvex-index-crash-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::mt19937 rng(20);
    std::int64_t reportedKV = 0, reportedSnap = 0;
    constexpr int kKills = 50;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        const int lines = std::uniform_int_distribution<int>(0, 8)(rng);
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng));
        const Progress p = runAndKill(dir.string(), lines, delay);
        reportedKV = std::max(reportedKV, p.kv);
        reportedSnap = std::max(reportedSnap, p.snap);

        auto store = newKVIndexStore((dir / "store").string(), false);
        ASSERT_TRUE(store) << store.error().message;
        auto loaded = (*store)->Load(0);
        ASSERT_TRUE(loaded) << loaded.error().message;
        const auto maxHeight = static_cast<std::int64_t>(loaded->blocks.size());
        ASSERT_GE(maxHeight, reportedKV) << "a completed store write was lost";
        ASSERT_LE(maxHeight, reportedKV + 1);
        for (std::int64_t h = 1; h <= maxHeight; ++h) {
            ASSERT_TRUE(loaded->blocks.count(h)) << "height " << h << " missing";
            for (const auto& th : loaded->blocks[h]->TxHashes) {
                ASSERT_TRUE(loaded->txs.count(th)) << "a transaction of " << h << " missing";
                ASSERT_EQ(loaded->txs[th].Receipt->Logs.size(), 1u);
            }
        }
        // The writer goes on from the store's height: what it had done but not reported counts.
        reportedKV = maxHeight;
        ASSERT_TRUE((*store)->Close());

        const auto text = readWholeFile((dir / "index.json").string());
        ASSERT_TRUE(text);
        if (reportedSnap == 0 && !text->has_value())
            continue;
        ASSERT_TRUE(text->has_value()) << "the snapshot disappeared";
        auto snap = decodePersistIndex(**text);
        ASSERT_TRUE(snap) << "the snapshot does not parse: " << snap.error().message;
        std::int64_t top = 0;
        for (const auto& [h, rec] : snap->blocks)
            top = std::max(top, h);
        ASSERT_GE(top, reportedSnap) << "a completed snapshot was lost";
        ASSERT_LE(top, maxHeight);
        ASSERT_EQ(snap->txs.size(), snap->blocks.size() * 20);
        reportedSnap = top;
    }
    EXPECT_GT(reportedKV, kKills / 2) << "the writer hardly wrote anything";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvex::app
