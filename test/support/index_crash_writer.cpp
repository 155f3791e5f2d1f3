// A process that persists blocks as fast as it can, for the crash test of the index files: each
// block goes to the key-value store (one batch), then the last blocks to the snapshot file.
// After each completed write it prints "kv H" or "snap H" on standard output, so that a driver
// that kills it knows what must have survived.
//   index_crash_writer DIR

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

#include "orvex/app/index_snapshot.hpp"
#include "orvex/app/index_store.hpp"

using namespace orvex;
using namespace orvex::app;

namespace {

constexpr int kTxsPerBlock = 20;
constexpr std::size_t kSnapshotBlocks = 50;

void say(const char* what, std::int64_t h) {
    const std::string line = std::string(what) + " " + std::to_string(h) + "\n";
    // Unbuffered: a line that left is a write that completed.
    if (::write(1, line.data(), line.size()) < 0)
        std::_Exit(3);
}

Hash txHash(std::int64_t h, int i) {
    Hash x;
    for (int k = 0; k < 8; ++k)
        x[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(h >> (56 - 8 * k));
    x[31] = static_cast<std::uint8_t>(i);
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: index_crash_writer DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    auto store = newKVIndexStore(dir + "/store", false);
    if (!store) {
        std::fprintf(stderr, "open: %s\n", store.error().message.c_str());
        return 1;
    }
    auto loaded = (*store)->Load(0);
    if (!loaded) {
        std::fprintf(stderr, "load: %s\n", loaded.error().message.c_str());
        return 1;
    }
    std::int64_t h = 0;
    for (const auto& [height, rec] : loaded->blocks)
        h = std::max(h, height);
    std::deque<std::pair<persistBlock, std::vector<persistTx>>> recent;
    for (;;) {
        ++h;
        blockRecord b;
        b.Height = h;
        b.BlockHash = Bytes(32, static_cast<std::uint8_t>(h));
        b.TraceRoot = Bytes(32, 7);
        indexStoreWrite w;
        for (int i = 0; i < kTxsPerBlock; ++i) {
            txRecord t;
            t.hash = txHash(h, i);
            t.BlockNumber = static_cast<std::uint64_t>(h);
            t.Index = i;
            auto r = std::make_shared<liteReceipt>();
            r->Status = 1;
            r->Logs = {liteLog{Address{}, {t.hash}, Bytes(64, 0x42), static_cast<std::uint64_t>(i)}};
            t.Receipt = std::move(r);
            b.TxHashes.push_back(t.hash);
            w.txs.push_back(persistTxFromRecordWithLogs(true, t));
        }
        w.blocks.push_back(persistBlockFromRecord(b));
        if (auto st = (*store)->Apply(w); !st) {
            std::fprintf(stderr, "apply: %s\n", st.error().message.c_str());
            return 1;
        }
        say("kv", h);
        recent.emplace_back(w.blocks[0], std::move(w.txs));
        if (recent.size() > kSnapshotBlocks)
            recent.pop_front();
        std::vector<persistBlock> blocks;
        std::vector<persistTx> txs;
        for (const auto& [pb, pts] : recent) {
            blocks.push_back(pb);
            txs.insert(txs.end(), pts.begin(), pts.end());
        }
        if (auto st = writePersistIndexSnapshot(dir + "/index.json", std::move(blocks),
                                                std::move(txs));
            !st) {
            std::fprintf(stderr, "snapshot: %s\n", st.error().message.c_str());
            return 1;
        }
        say("snap", h);
    }
}
