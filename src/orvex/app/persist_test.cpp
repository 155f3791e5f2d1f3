// Index persistence: the persisted forms, the snapshot file, the key-value store, and the
// application's use of them (cadence, the queue, memory logs, damaged files at start).

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "orvex/app/app.hpp"
#include "orvex/app/index_snapshot.hpp"
#include "orvex/app/index_store.hpp"
#include "orvex/app/persist_forms.hpp"
#include "orvex/common/durable_file.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"
#include "support/live_chain.hpp"
#include "support/test_app.hpp"

namespace orvex::app {
namespace {

using testing::LiveChain;
using testing::ScopedEnv;
using testing::Vars;

// Each instance makes its own scratch directory under the system temp directory, named from the
// process id and a per-process counter (the first is "-0", the next "-1"), so instances in one run
// and parallel test processes get distinct paths.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        static int n = 0;
        path = std::filesystem::temp_directory_path() /
               ("orvex-persist-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path);
    }
    // Removal uses the error_code overload, so a failing cleanup is ignored instead of throwing
    // out of a destructor; everything under the path goes with it.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    // The name may contain subdirectories ("sub/index.json"); they are not created here, so
    // whatever writes the file must create them.
    std::string file(const char* name) const { return (path / name).string(); }
};

// Distinct hashes differ only in their last byte, so at most 256 come from this helper; larger
// sets build hashes by hand.
Hash hashOf(std::uint8_t n) {
    Hash h;
    h[0] = 0xab;
    h[31] = n;
    return h;
}

Address addrOf(std::uint8_t n) {
    Address a;
    a[0] = 0x5a;
    a[19] = n;
    return a;
}

// The whole file as text; a file that cannot be opened gives an empty string rather than an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A substring match against any captured log line, so callers can match a message prefix or a path
// inside it; an empty capture gives false.
bool hasLine(const std::vector<std::string>& lines, std::string_view part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// Every block field gets a distinct non-empty value so a round trip cannot pass on defaults. The
// all-zero receipt root checks that a zero-valued hash is still written, and the scheme "rs<&>"
// exercises the escaping checked below.
blockRecord fullBlock(std::int64_t height) {
    blockRecord b;
    b.Height = height;
    b.BlockHash = Bytes(32, 0x11);
    b.EVMHash = Bytes(32, 0x22);
    b.ParentHash = Bytes(32, 0x33);  // not persisted
    b.StateRoot = Bytes(32, 0x44);
    b.ReceiptRoot = Bytes(32, 0);
    b.TraceRoot = Bytes(32, 0x55);
    b.DACommitment = Bytes(32, 0x66);
    b.daParams = std::make_shared<DAParams>(
        DAParams{"rs<&>", 4, 8, 1024, 8, "blob-1", {"p1", "p2"}});
    b.Time = 1'700'000'000;
    b.GasLimit = 30'000'000;
    b.GasUsed = 42'000;
    b.BaseFee = BigInt(1000);
    b.Miner = addrOf(9);
    b.TxHashes = {hashOf(1), hashOf(2)};
    b.ChallengeExpiry = 1'700'000'600;
    b.Finalized = true;
    b.Invalidated = true;
    b.DisputeAt = 1'700'000'100;
    return b;
}

// Every persisted field is set, and also R and the bloom, which are not carried, so the reload
// shows them dropped. The second log has no topics and no data, which must be written as
// "topics":[] and "data":"".
txRecord fullTx(std::uint8_t n, std::int64_t height) {
    txRecord t;
    t.hash = hashOf(n);
    t.From = addrOf(1);
    t.To = addrOf(2);
    t.Nonce = 7;
    t.Value = BigInt(255);
    t.GasPrice = BigInt(1'000'000'002);
    t.Gas = 100'000;
    t.Input = Bytes{0xde, 0xad};
    t.MaxFeePerGas = BigInt(1'000'000'000);
    t.MaxPriorityFeePerGas = BigInt(2);
    t.Type = 2;
    t.BlockHash = Bytes(32, 0x11);
    t.BlockNumber = static_cast<std::uint64_t>(height);
    t.Index = 1;
    t.R = BigInt(5);  // not persisted
    auto r = std::make_shared<liteReceipt>();
    r->Status = 1;
    r->CumulativeGasUsed = 50'000;
    r->GasUsed = 21'000;
    r->Logs = {liteLog{addrOf(3), {hashOf(7), hashOf(8)}, Bytes{0x01}, 4},
               liteLog{addrOf(4), {}, Bytes{}, 5}};
    r->Bloom = bloomFromLiteLogs(r->Logs);  // not persisted
    t.Receipt = std::move(r);
    return t;
}

// ---- persisted forms ----------------------------------------------------------------------

TEST(PersistForms, BlockRoundTripAndOmittedKeys) {
    const blockRecord full = fullBlock(12);
    const auto pb = persistBlockFromRecord(full);
    EXPECT_EQ(pb.height, 12);
    auto back = blockRecordFromPersist(pb.json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->Height, 12);
    EXPECT_EQ(back->BlockHash, full.BlockHash);
    EXPECT_EQ(back->EVMHash, full.EVMHash);
    // The parent hash is not carried and comes back empty.
    EXPECT_TRUE(back->ParentHash.empty());
    EXPECT_EQ(back->StateRoot, full.StateRoot);
    EXPECT_EQ(back->ReceiptRoot, full.ReceiptRoot);
    EXPECT_EQ(back->TraceRoot, full.TraceRoot);
    EXPECT_EQ(back->DACommitment, full.DACommitment);
    ASSERT_TRUE(back->daParams);
    EXPECT_EQ(*back->daParams, *full.daParams);
    EXPECT_EQ(back->Time, full.Time);
    EXPECT_EQ(back->GasLimit, full.GasLimit);
    EXPECT_EQ(back->GasUsed, full.GasUsed);
    EXPECT_EQ(back->BaseFee, full.BaseFee);
    EXPECT_EQ(back->Miner, full.Miner);
    EXPECT_EQ(back->TxHashes, full.TxHashes);
    EXPECT_EQ(back->ChallengeExpiry, full.ChallengeExpiry);
    EXPECT_TRUE(back->Finalized);
    EXPECT_TRUE(back->Invalidated);
    EXPECT_EQ(back->DisputeAt, full.DisputeAt);
    EXPECT_NE(pb.json.find(R"("scheme":"rs\u003c\u0026\u003e")"), std::string::npos) << pb.json;

    // A block without header: "0x" for the empty hashes, "0x0" base fee, flags left out.
    blockRecord bare;
    bare.Height = 3;
    bare.TraceRoot = Bytes(32, 0x55);
    bare.Miner = Address{};
    const auto pbare = persistBlockFromRecord(bare);
    // The exact compact text: empty byte fields become "0x", the absent base fee "0x0", and
    // daParams and the four dispute keys are left out as null, zero or false; 32 bytes of 0x55 are
    // 64 digits '5'.
    EXPECT_EQ(pbare.json,
              R"({"height":3,"blockHash":"0x","evmHash":"0x","stateRoot":"0x","receiptRoot":"0x",)"
              R"("traceRoot":"0x)" +
                  std::string(64, '5') +
                  R"(","daCommitment":"0x","time":0,"gasLimit":0,"gasUsed":0,"baseFee":"0x0",)"
                  R"("miner":"0x0000000000000000000000000000000000000000","txs":[]})");
    auto bareBack = blockRecordFromPersist(pbare.json);
    ASSERT_TRUE(bareBack);
    // "0x" reads back as empty bytes, and "0x0" as a base fee of 0, so an absent base fee returns
    // as zero.
    EXPECT_TRUE(bareBack->EVMHash.empty());
    EXPECT_TRUE(bareBack->BlockHash.empty());
    EXPECT_FALSE(bareBack->daParams);
    EXPECT_EQ(bareBack->BaseFee, BigInt(0));
}

// Each case edits a fresh fullTx, checks substrings that must or must not appear in the written
// JSON, then checks the round trip field by field.
TEST(PersistForms, TransactionCases) {
    struct Case {
        const char* name;
        bool withLogs;
        std::function<void(txRecord&)> edit;
        std::vector<std::string> present, absent;
    };
    // Expected values follow fullTx: 255 is 0xff, 1'000'000'000 is 0x3b9aca00, 2 is 0x2; the
    // second log gives "data":"", "topics":[] and "logIndex":5, and the index 1 appears as
    // "transactionIndex":1.
    const std::vector<Case> cases{
        {"full, logs written", true, [](txRecord&) {},
         {R"("to":")", R"("input":"0xdead")", R"("maxFeePerGas":"0x3b9aca00")",
          R"("maxPriorityFeePerGas":"0x2")", R"("value":"0xff")", R"("data":"0x01")",
          R"("data":"")", R"("topics":[])", R"("logIndex":5)", R"("transactionIndex":1)"},
         {}},
        {"logs off: null", false, [](txRecord&) {}, {R"("logs":null)"}, {R"("logs":[)"}},
        {"no logs: null", true,
         [](txRecord& t) {
             // A new receipt built from a copy is swapped in, so the clearing never touches the
             // object the original pointer holds.
             auto r = std::make_shared<liteReceipt>(*t.Receipt);
             r->Logs.clear();
             t.Receipt = std::move(r);
         },
         {R"("logs":null)"}, {}},
        {"no receipt, creation, legacy", true,
         [](txRecord& t) {
             // These fields are all omitted keys, so they vanish from the JSON; the cleared block
             // hash is not, and is still written as "0x".
             t.Receipt.reset();
             t.To.reset();
             t.Input.clear();
             t.MaxFeePerGas.reset();
             t.MaxPriorityFeePerGas.reset();
             t.Type = 0;
             t.BlockHash.clear();
         },
         {R"("blockHash":"0x",)"},
         {R"("receipt")", R"("to")", R"("input")", R"("maxFeePerGas")",
          R"("maxPriorityFeePerGas")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        txRecord t = fullTx(1, 12);
        c.edit(t);
        const auto pt = persistTxFromRecordWithLogs(c.withLogs, t);
        EXPECT_EQ(pt.hash, t.hash);
        for (const auto& p : c.present)
            EXPECT_NE(pt.json.find(p), std::string::npos) << p << " in " << pt.json;
        for (const auto& a : c.absent)
            EXPECT_EQ(pt.json.find(a), std::string::npos) << a << " in " << pt.json;
        auto back = txRecordFromPersist(pt.json);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->hash, t.hash);
        EXPECT_EQ(back->From, t.From);
        EXPECT_EQ(back->To, t.To);
        EXPECT_EQ(back->Nonce, t.Nonce);
        EXPECT_EQ(back->Value, t.Value);
        EXPECT_EQ(back->GasPrice, t.GasPrice);
        EXPECT_EQ(back->Gas, t.Gas);
        EXPECT_EQ(back->Input, t.Input);
        EXPECT_EQ(back->MaxFeePerGas, t.MaxFeePerGas);
        EXPECT_EQ(back->MaxPriorityFeePerGas, t.MaxPriorityFeePerGas);
        EXPECT_EQ(back->Type, t.Type);
        EXPECT_EQ(back->BlockHash, t.BlockHash);
        EXPECT_EQ(back->BlockNumber, t.BlockNumber);
        EXPECT_EQ(back->Index, t.Index);
        // R is not persisted, so whatever was set reads back as 0.
        EXPECT_EQ(back->R, BigInt(0));
        // A receipt exists after reload exactly when one was written.
        ASSERT_EQ(static_cast<bool>(back->Receipt), static_cast<bool>(t.Receipt));
        if (t.Receipt) {
            EXPECT_EQ(back->Receipt->Status, t.Receipt->Status);
            EXPECT_EQ(back->Receipt->CumulativeGasUsed, t.Receipt->CumulativeGasUsed);
            EXPECT_EQ(back->Receipt->GasUsed, t.Receipt->GasUsed);
            // With logs switched off the receipt carries "logs": null, which reads back as an
            // empty list; bloom and truncation flag always return at their defaults.
            EXPECT_EQ(back->Receipt->Logs,
                      c.withLogs ? t.Receipt->Logs : std::vector<liteLog>{});
            EXPECT_EQ(back->Receipt->Bloom, core::Bloom{});
            EXPECT_FALSE(back->Receipt->LogsTruncated);
        }
    }
}

// "0xabc" has three digits and is padded to "0abc", giving {0x0a, 0xbc}; fromHexBig tells empty
// (absent) from "0x" (zero), and bigToHexOptional tells absent ("") from zero ("0x0"); 4096 is
// "0x1000".
TEST(PersistForms, HexConversions) {
    EXPECT_EQ(indexhex::fromHex(""), Bytes{});
    EXPECT_EQ(indexhex::fromHex("0x"), Bytes{});
    EXPECT_EQ(indexhex::fromHex("0xabc"), (Bytes{0x0a, 0xbc}));
    EXPECT_EQ(indexhex::fromHex("0xzz"), Bytes{});
    EXPECT_EQ(indexhex::fromHexBig(""), std::nullopt);
    EXPECT_EQ(indexhex::fromHexBig("0x"), BigInt(0));
    EXPECT_EQ(indexhex::fromHexBig("0x1f"), BigInt(31));
    EXPECT_EQ(indexhex::bigToHexOptional(std::nullopt), "");
    EXPECT_EQ(indexhex::bigToHexOptional(BigInt(0)), "0x0");
    EXPECT_EQ(indexhex::bigToHexZero(std::nullopt), "0x0");
    EXPECT_EQ(indexhex::bigToHexZero(BigInt(4096)), "0x1000");
}

// ---- snapshot file ------------------------------------------------------------------------

TEST(PersistSnapshot, LayoutAndRoundTrip) {
    TempDir dir;
    // The "sub" directory does not exist yet, so a successful write shows the snapshot writer
    // creates missing parent directories.
    const std::string path = dir.file("sub/index.json");
    blockRecord b9;
    b9.Height = 9;
    b9.TraceRoot = Bytes(32, 1);
    blockRecord b10 = b9;
    b10.Height = 10;
    // Only the scheme is non-empty, and the expected text shows the zero and empty DAParams
    // members left out, leaving "scheme" alone inside "daParams".
    b10.daParams = std::make_shared<DAParams>(DAParams{"<x>", 0, 0, 0, 0, "", {}});
    txRecord t;
    t.hash = hashOf(1);
    ASSERT_TRUE(writePersistIndexSnapshot(
        path, {persistBlockFromRecord(b9), persistBlockFromRecord(b10)},
        {persistTxFromRecordWithLogs(true, t)}));
    const std::string text = readFile(path);
    const std::string blockTail =
        "      \"time\": 0,\n      \"gasLimit\": 0,\n      \"gasUsed\": 0,\n"
        "      \"baseFee\": \"0x0\",\n"
        "      \"miner\": \"0x0000000000000000000000000000000000000000\",\n"
        "      \"txs\": []\n    }";
    const std::string head = "      \"blockHash\": \"0x\",\n      \"evmHash\": \"0x\",\n"
                             "      \"stateRoot\": \"0x\",\n      \"receiptRoot\": \"0x\",\n"
                             "      \"traceRoot\": \"" + hexData(Bytes(32, 1)) +
                             "\",\n      \"daCommitment\": \"0x\",\n";
    // The snapshot is pretty-printed with two-space indents and a trailing newline, blocks keyed
    // by height as a string and transactions by their hex hash; the bare transaction shows which
    // keys survive when everything else is empty or absent.
    const std::string want =
        "{\n  \"blocks\": {\n    \"10\": {\n      \"height\": 10,\n" + head +
        "      \"daParams\": {\n        \"scheme\": \"\\u003cx\\u003e\"\n      },\n" + blockTail +
        ",\n    \"9\": {\n      \"height\": 9,\n" + head + blockTail +
        "\n  },\n  \"txs\": {\n    \"" + hexData(hashOf(1).view()) + "\": {\n      \"hash\": \"" +
        hexData(hashOf(1).view()) +
        "\",\n      \"from\": \"0x0000000000000000000000000000000000000000\",\n"
        "      \"nonce\": 0,\n      \"value\": \"0x0\",\n      \"gasPrice\": \"0x0\",\n"
        "      \"gas\": 0,\n      \"type\": 0,\n      \"blockHash\": \"0x\",\n"
        "      \"blockNumber\": 0,\n      \"index\": 0\n    }\n  }\n}\n";
    EXPECT_EQ(text, want);
    // No "path.tmp" may remain once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    auto back = decodePersistIndex(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->blocks.size(), 2u);
    ASSERT_TRUE(back->blocks.count(10));
    EXPECT_EQ(back->blocks[10]->daParams->Scheme, "<x>");
    EXPECT_EQ(back->txs.count(hashOf(1)), 1u);

    // Empty index: both maps written empty.
    ASSERT_TRUE(writePersistIndexSnapshot(path, {}, {}));
    EXPECT_EQ(readFile(path), "{\n  \"blocks\": {},\n  \"txs\": {}\n}\n");
    // A cut-off document fails to decode as a whole.
    EXPECT_FALSE(decodePersistIndex("{\"blocks\": {\"1\": {").has_value());
}

// ---- key-value store ----------------------------------------------------------------------

TEST(KVIndexStore, LocationRules) {
    // A blank or space-only setting disables the store; "1" or "true" (trimmed, any case) puts it
    // beside the snapshot path with ".json" swapped for ".rocksdb", or the suffix appended when
    // there is none ("/d.v2/index" keeps the dot in the directory); with no snapshot path the
    // default location is used; any other setting is the location itself.
    struct Case {
        const char* setting;
        const char* persistPath;
        const char* want;
    } cases[] = {
        {"", "/x/rpc-index.json", ""},
        {"  ", "/x/rpc-index.json", ""},
        {"1", "/app/data/rpc-index.json", "/app/data/rpc-index.rocksdb"},
        {" TRUE ", "/d/idx.json", "/d/idx.rocksdb"},
        {"true", "/d.v2/index", "/d.v2/index.rocksdb"},
        {"true", "", "/app/data/rpc-index.rocksdb"},
        {"/data/idx", "/d/idx.json", "/data/idx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(indexStoreLocation(c.setting, c.persistPath), c.want) << c.setting;
}

// Heights 1 to 1000 each get one transaction whose hash holds the height in its first two bytes,
// so all 1000 hashes are distinct.
TEST(KVIndexStore, ApplyLoadWithRetentionAndGetTx) {
    TempDir dir;
    const std::string loc = dir.file("store");
    {
        auto store = newKVIndexStore(loc, false);
        ASSERT_TRUE(store) << store.error().message;
        // Heights 1..1000 with one transaction each, written in batches of ten blocks.
        for (std::int64_t h = 1; h <= 1000; h += 10) {
            indexStoreWrite w;
            for (std::int64_t k = h; k < h + 10; ++k) {
                blockRecord b;
                b.Height = k;
                Hash th;
                // For height 950 these bytes are 0x03 and 0xb6.
                th[0] = static_cast<std::uint8_t>(k >> 8);
                th[1] = static_cast<std::uint8_t>(k);
                b.TxHashes = {th};
                w.blocks.push_back(persistBlockFromRecord(b));
                txRecord t = fullTx(1, k);
                t.hash = th;
                w.txs.push_back(persistTxFromRecordWithLogs(true, t));
            }
            ASSERT_TRUE((*store)->Apply(w));
        }
        // Eviction never lowers the highest height.
        indexStoreWrite evict;
        evict.evictBlocks = {1, 2};
        ASSERT_TRUE((*store)->Apply(evict));
        // hashOf(1) was replaced by the per-height hash on every write, so it was never stored:
        // the lookup succeeds and holds no value, which is how absence differs from a failure.
        auto got = (*store)->GetTx(fullTx(1, 0).hash);
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value());
    }
    // The first store was destroyed at the end of the scope above, so this one reopens the same
    // files.
    auto store = newKVIndexStore(loc, true);
    ASSERT_TRUE(store) << store.error().message;
    // Load(100) keeps the 100 highest heights, 901 to 1000, and only their transactions.
    auto loaded = (*store)->Load(100);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->blocks.size(), 100u);
    EXPECT_EQ(loaded->txs.size(), 100u);
    for (std::int64_t h = 901; h <= 1000; ++h) {
        ASSERT_TRUE(loaded->blocks.count(h)) << h;
        EXPECT_EQ(loaded->blocks[h]->Height, h);
        EXPECT_TRUE(loaded->txs.count(loaded->blocks[h]->TxHashes[0])) << h;
    }
    auto all = (*store)->Load(0);
    ASSERT_TRUE(all);
    // Load(0) returns everything left: 1000 written minus the two evicted heights.
    EXPECT_EQ(all->blocks.size(), 998u);  // 1 and 2 evicted

    // Rebuilds the hash of height 950 exactly as the writes did.
    Hash th;
    th[0] = 950 >> 8;
    th[1] = 950 & 0xff;
    auto tx = (*store)->GetTx(th);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->has_value());
    EXPECT_EQ((*tx)->BlockNumber, 950u);
    ASSERT_TRUE((*tx)->Receipt);
    // The transaction was written with logs, so both logs come back from the store.
    EXPECT_EQ((*tx)->Receipt->Logs.size(), 2u);
}

// ---- the application ----------------------------------------------------------------------

/// An app on the test genesis that finalizes empty blocks.
struct EmptyChain {
    // Each chain owns its temp directory, so the dedupe file and any store or snapshot inside it
    // survive reopening and vanish with the chain.
    TempDir dir;
    std::unique_ptr<ScopedEnv> env;
    std::unique_ptr<OrvexApp> app;
    std::int64_t height = 0;
    std::int64_t baseTime = 1'700'000'000;

    explicit EmptyChain(Vars vars) { open(std::move(vars)); }
    void open(Vars vars) {
        // The old app is destroyed before its variables are dropped, and the new app is created
        // only after the new variables are in place.
        app.reset();
        env.reset();
        // The genesis file is written once per process and shared by every chain.
        static const std::string genesis = testing::writeLondonGenesis("persist", "");
        vars.emplace_back("ORVEX_DISPUTE_DEDUPE", dir.file("dedupe.json"));
        env = std::make_unique<ScopedEnv>(testing::appVars(genesis, std::move(vars)));
        app = OrvexApp::NewOrvexApp();
    }
    void block() {
        abci::FinalizeBlockRequest req;
        req.height = ++height;
        // Each block hash repeats the height truncated to one byte, and each block time is
        // baseTime plus the height, so replaying the same heights reproduces the same requests.
        req.hash = Bytes(32, static_cast<std::uint8_t>(height));
        req.time.seconds = baseTime + height;
        ASSERT_TRUE(app->FinalizeBlock(req));
        ASSERT_TRUE(app->Commit({}));
    }
};

TEST(IndexPersistence, SnapshotCadence) {
    ScopedLogCapture quiet;
    TempDir dir;
    const std::string path = dir.file("index.json");
    // With every 25, nothing is written for 24 blocks, block 25 writes 25 blocks and block 26
    // leaves the file at 25; with every 1 each block rewrites the file, giving 24, 25 and 26.
    for (const auto& [every, wantAfter] :
         std::vector<std::pair<const char*, std::vector<std::int64_t>>>{
             {"25", {0, 0, 25, 25}}, {"1", {24, 25, 25, 26}}}) {
        SCOPED_TRACE(every);
        std::filesystem::remove(path);
        EmptyChain c({{"ORVEX_RPC_INDEX", path}, {"ORVEX_RPC_SNAPSHOT_EVERY", every}});
        // Waits for the persistence task first, then counts the blocks in the file: 0 when it is
        // missing or unreadable, -1 when it does not decode.
        const auto heldInFile = [&]() -> std::int64_t {
            c.app->waitIndexPersistForTesting();
            const auto text = readWholeFile(path);
            if (!text || !text->has_value())
                return 0;
            auto idx = decodePersistIndex(**text);
            return idx ? static_cast<std::int64_t>(idx->blocks.size()) : -1;
        };
        for (int i = 0; i < 24; ++i)
            c.block();
        EXPECT_EQ(heldInFile(), wantAfter[0]);
        c.block();  // 25
        EXPECT_EQ(heldInFile(), wantAfter[2]);
        c.block();  // 26
        EXPECT_EQ(heldInFile(), wantAfter[3]);
        // Restarted on the file: the index comes back whole.
        c.app->waitIndexPersistForTesting();
        c.open({{"ORVEX_RPC_INDEX", path}, {"ORVEX_RPC_SNAPSHOT_EVERY", every}});
        // A restart loads exactly what the file held: 25 blocks with every 25 (block 26 was never
        // written) and 26 with every 1.
        EXPECT_EQ(c.app->Blocks().size(), static_cast<std::size_t>(wantAfter[3]));
    }
}

TEST(IndexPersistence, FullQueueDropsWithLogLine) {
    ScopedLogCapture quiet;
    TempDir dir;
    EmptyChain c({{"ORVEX_RPC_INDEX_DB", dir.file("store")}});
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> taken{0};
    // The hook runs on the persistence task at step "persist"; it counts the item and blocks there
    // until released, keeping one update in work.
    c.app->setFaultHookForTesting([&](std::string_view step) -> Status {
        if (step == "persist") {
            ++taken;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        }
        return ok();
    });
    ScopedLogCapture cap;
    c.block();  // taken by the task, which then waits
    // Spins until the task holds the first update, so that update no longer occupies a queue slot.
    while (taken.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 128; ++i)
        c.block();  // fills the queue
    EXPECT_FALSE(hasLine(cap.lines(), "[rpc] persist queue full; dropping update"));
    // Block 130 finds the queue full: it is dropped with the log line, and the producer does not
    // wait.
    c.block();  // one too many
    EXPECT_TRUE(hasLine(cap.lines(), "[rpc] persist queue full; dropping update"));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    c.app->waitIndexPersistForTesting();
    // The hook is cleared before reopening so the new app persists without blocking.
    c.app->setFaultHookForTesting({});
    // The dropped block stays missing from the store (it lives on in memory until evicted).
    c.open({{"ORVEX_RPC_INDEX_DB", dir.file("store")}});
    const auto blocks = c.app->Blocks();
    // 129 blocks reach the store, the one held plus the 128 queued; the dropped block 130 is
    // missing.
    EXPECT_EQ(blocks.size(), 129u);
    EXPECT_FALSE(blocks.count(130));
}

TEST(IndexPersistence, DamagedFilesAtStart) {
    ScopedLogCapture quiet;
    TempDir dir;
    // A snapshot cut off mid-write by something else: set aside, not overwritten.
    {
        const std::string path = dir.file("index.json");
        // A snapshot cut off in the middle of a key.
        std::ofstream(path) << "{\"blocks\": {\"1\": {\"height\"";
        ScopedLogCapture cap;
        EmptyChain c({{"ORVEX_RPC_INDEX", path}, {"ORVEX_RPC_SNAPSHOT_EVERY", "1"}});
        // The unreadable snapshot is logged and the index starts empty.
        EXPECT_TRUE(hasLine(cap.lines(), "[rpc] index snapshot " + path + " unreadable"));
        EXPECT_TRUE(c.app->Blocks().empty());
        c.block();
        c.app->waitIndexPersistForTesting();
        // With every 1, the first block writes a fresh valid snapshot at the same path, while the
        // damaged text is kept unchanged in exactly one "index.json.broken-" file beside it.
        EXPECT_TRUE(decodePersistIndex(readFile(path)).has_value());
        int aside = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            if (e.path().filename().string().starts_with("index.json.broken-")) {
                ++aside;
                EXPECT_EQ(readFile(e.path().string()), "{\"blocks\": {\"1\": {\"height\"");
            }
        EXPECT_EQ(aside, 1);
    }
    // A store whose files are damaged: set aside, a fresh one serves.
    {
        const std::string loc = dir.file("store");
        ASSERT_TRUE(newKVIndexStore(loc, false));
        // Overwrites the store's files whose names begin with "MANIFEST", so the next open sees a
        // damaged store.
        for (const auto& e : std::filesystem::directory_iterator(loc))
            if (e.path().filename().string().starts_with("MANIFEST"))
                std::ofstream(e.path(), std::ios::trunc) << "garbage";
        ScopedLogCapture cap;
        EmptyChain c({{"ORVEX_RPC_INDEX_DB", loc}, {"ORVEX_RPC_MEMORY_LOGS", "false"}});
        // The damaged store is moved to a path starting with the location plus ".broken-", and a
        // fresh store opens at the original location.
        EXPECT_TRUE(hasLine(cap.lines(), "was damaged: set aside as " + loc + ".broken-"))
            << (cap.lines().empty() ? "" : cap.lines()[0]);
        EXPECT_TRUE(hasLine(cap.lines(), "[rpc] key-value index enabled at " + loc));
        c.block();
        c.app->waitIndexPersistForTesting();
        EXPECT_EQ(c.app->Blocks().size(), 1u);
    }
    // A store that cannot be opened at all (its place is a file): disabled, the node serves.
    {
        const std::string loc = dir.file("not-a-dir");
        // A regular file where the store's directory should be makes opening fail.
        std::ofstream(loc) << "x";
        ScopedLogCapture cap;
        EmptyChain c({{"ORVEX_RPC_INDEX_DB", loc}});
        // The key-value index is disabled, yet the block is still indexed in memory, and the file
        // in its place is left untouched.
        EXPECT_TRUE(hasLine(cap.lines(), "[rpc] key-value index disabled: "));
        c.block();
        EXPECT_EQ(c.app->Blocks().size(), 1u);
        EXPECT_EQ(readFile(loc), "x");
    }
}

TEST(IndexPersistence, VerdictsSurviveRestartAndReplay) {
    ScopedLogCapture quiet;
    TempDir dir;
    // A 600-second challenge window opens with each block.
    const Vars vars{{"ORVEX_RPC_INDEX_DB", dir.file("store")},
                    {"ORVEX_CHALLENGE_WINDOW_SEC", "600"}};
    EmptyChain c(vars);
    // Windows that stay open while the test runs (queries close them by the clock).
    c.baseTime = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    for (int i = 0; i < 3; ++i)
        c.block();
    // Block 2 is judged invalid and block 3 valid; block 1 keeps its open window, expiring at
    // baseTime + 1 + 600 = baseTime + 601.
    ASSERT_TRUE(c.app->ApplyDisputeResult(2, false, addrOf(1)));
    ASSERT_TRUE(c.app->ApplyDisputeResult(3, true, addrOf(1)));
    c.app->waitIndexPersistForTesting();
    // A restarted process gets every block again from CometBFT, over the loaded index.
    c.open(vars);
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto blocks = c.app->Blocks();
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_FALSE(blocks.at(1)->Finalized);
        EXPECT_EQ(blocks.at(1)->ChallengeExpiry, c.baseTime + 601);
        EXPECT_TRUE(blocks.at(2)->Invalidated);
        EXPECT_FALSE(blocks.at(2)->Finalized);
        EXPECT_GT(blocks.at(2)->DisputeAt, 0);
        EXPECT_TRUE(blocks.at(3)->Finalized);
        EXPECT_FALSE(blocks.at(3)->Invalidated);
        EXPECT_EQ(blocks.at(3)->ChallengeExpiry, 0);
        // The finalized head is 3 even though block 1 is still open.
        EXPECT_EQ(c.app->RPC_FinalizedHead().first, 3);
    };
    check("loaded");
    // Replays heights 1 to 3 with the same hashes and times over the loaded index; the verdicts
    // and the open window must stay as they were.
    c.height = 0;
    for (int i = 0; i < 3; ++i)
        c.block();
    check("replayed");
    c.app->waitIndexPersistForTesting();
    // Reloading after the replay shows the verdicts were stored again, not overwritten by the
    // replayed blocks.
    c.open(vars);
    check("reloaded after the replay");
}

TEST(IndexPersistence, MemoryLogsOffReadsLogsFromTheStore) {
    TempDir dir;
    const Vars vars{{"ORVEX_RPC_INDEX_DB", dir.file("store")}, {"ORVEX_RPC_MEMORY_LOGS", "false"}};
    LiveChain chain(vars);
    // One block with two transactions, each producing a single log from contracts 1 and 2.
    chain.block({LiveChain::logContract(1), LiveChain::logContract(2)});
    chain.app->waitIndexPersistForTesting();
    const auto hashes = chain.app->RPC_GetBlockByNumber(1)->TxHashes;
    ASSERT_EQ(hashes.size(), 2u);

    // With memory logs off, the in-memory receipt keeps its status but holds no logs, is marked
    // truncated and has an empty bloom; the with-logs lookup reads the logs from the store, clears
    // the flag and has a bloom rebuilt from those logs.
    const auto check = [&](OrvexApp& app) {
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            SCOPED_TRACE(i);
            const auto mem = app.RPC_GetTx(hashes[i]);
            ASSERT_TRUE(mem && mem->Receipt);
            EXPECT_TRUE(mem->Receipt->Logs.empty());
            EXPECT_TRUE(mem->Receipt->LogsTruncated);
            EXPECT_EQ(mem->Receipt->Bloom, core::Bloom{});
            const auto full = app.RPC_GetTxWithLogs(hashes[i]);
            ASSERT_TRUE(full && full->Receipt);
            ASSERT_EQ(full->Receipt->Logs.size(), 1u);
            EXPECT_FALSE(full->Receipt->LogsTruncated);
            EXPECT_EQ(full->Receipt->Logs[0].address, LiveChain::logContract(
                                                          static_cast<std::uint8_t>(i + 1)));
            EXPECT_EQ(full->Receipt->Bloom, bloomFromLiteLogs(full->Receipt->Logs));
        }
        EXPECT_EQ(app.RPC_GetTx(hashes[0]) ->Receipt->Status, 1u);
    };
    check(*chain.app);
    // Restarted: loaded from the store, the logs still only there.
    chain.app.reset();
    {
        ScopedLogCapture quiet;
        chain.app = OrvexApp::NewOrvexApp();
    }
    check(*chain.app);
}

}  // namespace
}  // namespace orvex::app
