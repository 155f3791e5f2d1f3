// FinalizeBlock and Commit: execute the decided block, commit it, record it in the chain index.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "orvex/app/app.hpp"
#include "orvex/app/da.hpp"
#include "orvex/app/trace.hpp"
#include "orvex/app/tx_record.hpp"
#include "orvex/common/log.hpp"
#include "orvex/common/settings.hpp"
#include "orvex/common/side_worker.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

/// Transactions the prepass hands out at a time: a multiple of the Keccak batch's four lanes,
/// and few, so that the execution can start soon after the block arrives.
constexpr std::size_t kPrepareChunk = 16;

/// Runs `f` on every exit of the enclosing scope.
template <typename F>
struct OnExit {
    F f;
    ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

abci::ExecTxResult failedResult(std::string info) {
    abci::ExecTxResult r;
    r.code = 1;
    r.info = std::move(info);
    return r;
}

std::string timeText(std::int64_t unixSeconds) {
    std::string out;
    appendLogTimePrefix(out, unixSeconds);
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}


}  // namespace

txRecord buildTxRecord(const core::Transaction& tx,
                       const Address& from,
                       const AppSettings& s,
                       const Bytes& blockHash,
                       std::int64_t height,
                       std::int64_t index,
                       const uint256& effectiveGasPrice,
                       std::shared_ptr<const liteReceipt> receipt) {
    txRecord t;
    t.hash = tx.hash();
    t.From = from;
    t.To = tx.to();
    t.Nonce = tx.nonce();
    t.Value = toBigInt(tx.value());
    // A mined EIP-1559 transaction paid base fee + capped tip, which is what clients show as its
    // price; the fee cap stays visible as maxFeePerGas.
    t.GasPrice = toBigInt(tx.type() == core::TxType::DynamicFee ? effectiveGasPrice : tx.gasPrice());
    t.Gas = tx.gas();
    if (s.rpcStoreInput && !tx.data().empty()) {
        const auto& d = tx.data();
        const std::size_t n = s.rpcInputMax > 0
                                  ? std::min(d.size(), static_cast<std::size_t>(s.rpcInputMax))
                                  : d.size();
        t.Input.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (tx.type() == core::TxType::DynamicFee || tx.type() == core::TxType::StableGas) {
        t.MaxFeePerGas = toBigInt(tx.gasFeeCap());
        t.MaxPriorityFeePerGas = toBigInt(tx.gasTipCap());
    }
    t.Type = tx.typeByte();
    if (tx.type() == core::TxType::AccessList || tx.type() == core::TxType::DynamicFee)
        t.AccessList = tx.accessList();
    t.BlockHash = blockHash;
    t.BlockNumber = static_cast<std::uint64_t>(height);
    t.Index = index;
    t.Receipt = std::move(receipt);
    t.R = toBigInt(tx.r());
    t.S = toBigInt(tx.s());
    t.V = toBigInt(tx.v());
    return t;
}

/// A transaction of the block as the prepass leaves it.
struct PreparedTx {
    core::Transaction tx;
    Status decoded;
    std::optional<Address> from;  // the sender CheckTx or the proposal recovered
};

/// What the steps of one FinalizeBlock call hand on to each other.
struct OrvexApp::FinalizeRun {
    FinalizeRun(const abci::FinalizeBlockRequest& r, exec::EmbeddedExec& ex, Metrics& mt)
        : req(r), height(r.height), blockTime(r.time.seconds), e(ex), m(mt) {}

    const abci::FinalizeBlockRequest& req;
    const std::int64_t height;
    const std::int64_t blockTime;
    exec::EmbeddedExec& e;
    Metrics& m;

    abci::FinalizeBlockResponse resp;
    const Bytes blockHash = req.hash;
    std::vector<PreparedTx> prepared;
    std::optional<core::Signer> signer;
    /// The prepass runs beside the execution: each thread takes the next chunk of
    /// kPrepareChunk transactions not yet taken, and the executing thread, reaching a chunk not
    /// ready, takes chunks itself until it is.
    SenderCache* senders = nullptr;
    std::atomic<std::size_t> nextChunk{0};
    std::unique_ptr<std::atomic<std::uint32_t>[]> chunkReady;
    std::size_t chunks = 0;
    DACommitment localDA;  // derived from the block's bytes beside the execution
    /// The trace root of every decoded transaction, derived beside the execution, and those
    /// transactions' hashes.
    std::pair<Hash, std::vector<Hash>> speculativeTrace;
    /// What the executing thread hands the one building the records, per prepared
    /// transaction: the receipt and sender of one that ran, no receipt for one that did not.
    struct Outcome {
        std::optional<core::Receipt> receipt;
        Address from;
    };
    std::vector<Outcome> outcomes;
    /// Outcomes written so far, with kExecutionOver set once no more will be.
    std::atomic<std::uint64_t> executed{0};
    static constexpr std::uint64_t kExecutionOver = std::uint64_t{1} << 63;
    std::size_t recordsBuilt = 0;  // outcomes turned into records (or skipped)
    std::vector<txRecord> records;
    std::vector<Hash> hashes;
    /// (sender, nonce) of every executed transaction, dropped from the mempool index once the
    /// block's records are in the chain index.
    std::vector<std::pair<Address, std::uint64_t>> mined;
    std::uint64_t gasSum = 0;
    /// The receipts kept with their logs, whose blooms are built together once the block's
    /// transactions have run (buildBlooms).
    std::vector<liteReceipt*> bloomless;
    core::Bloom logsBloom;  // OR of the recorded receipts' blooms

    core::Header* hdr = nullptr;
    DACommitment da;
    Hash traceRoot;
    Address operatorAddr;
    std::optional<BigInt> builderAmount;

    bool snapshotDue = false;
    bool toPersist = false;
    indexPersistTask task;

    std::uint64_t uheight() const { return static_cast<std::uint64_t>(height < 0 ? 0 : height); }
    std::uint64_t utime() const {
        return static_cast<std::uint64_t>(blockTime < 0 ? 0 : blockTime);
    }

    /// Sets the prepass up; no transaction is prepared yet.
    void startPrepass(SenderCache* cache) {
        const std::vector<Bytes>& txs = req.txs;
        signer = e.chainConfig().chainId
                     ? core::makeSigner(e.chainConfig(), uheight(), utime())
                     : core::Signer::homestead();
        senders = cache;
        prepared.resize(txs.size());
        chunks = (txs.size() + kPrepareChunk - 1) / kPrepareChunk;
        chunkReady = std::make_unique<std::atomic<std::uint32_t>[]>(chunks);
    }

    /// Prepares the next chunk no thread has taken; false when none is left.
    bool prepareNextChunk() {
        const std::size_t c = nextChunk.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks)
            return false;
        const std::vector<Bytes>& txs = req.txs;
        const std::size_t begin = c * kPrepareChunk;
        const std::size_t end = std::min(begin + kPrepareChunk, txs.size());
        std::size_t done = begin;  // transactions through which the chunk got
        // Whatever happens here, the chunk is marked ready so that no thread waits on it for
        // ever; a transaction an exception left unprepared counts as undecodable.
        OnExit ready{[&] {
            for (std::size_t i = done; i < end; ++i)
                prepared[i].decoded = fail("transaction not prepared");
            chunkReady[c].store(1, std::memory_order_release);
            chunkReady[c].notify_all();
        }};
        // The chunk's transaction hashes first, several per Keccak pass.
        std::array<Hash, kPrepareChunk> txHashes;
        std::array<crypto::KeccakJob, kPrepareChunk> jobs;
        for (std::size_t i = begin; i < end; ++i)
            jobs[i - begin] = {txs[i].data(), txs[i].size(), txHashes[i - begin].data()};
        crypto::keccak256Batch(std::span<const crypto::KeccakJob>(jobs.data(), end - begin));
        for (std::size_t i = begin; i < end; done = ++i) {
            PreparedTx& p = prepared[i];
            p.decoded = p.tx.decodeInto(txs[i], txHashes[i - begin]);
            if (!p.decoded)
                continue;
            // A sender CheckTx or the proposal already recovered spares the executor the
            // signature recovery, the dearest step of a plain transfer; the signer still checks
            // the signature. Any other is recovered here, where both cores share the work, and
            // kept in the transaction for the executor.
            p.from = senders->get(p.tx.hash());
            if (p.from) {
                signer->adoptSender(p.tx, *p.from);
                continue;
            }
            try {
                (void)signer->sender(p.tx);
            } catch (const std::exception&) {
            }
        }
        return true;
    }

    /// Returns once transaction i is prepared, preparing chunks meanwhile while any is left.
    void awaitPrepared(std::size_t i) {
        std::atomic<std::uint32_t>& ready = chunkReady[i / kPrepareChunk];
        while (ready.load(std::memory_order_acquire) == 0)
            if (!prepareNextChunk())
                ready.wait(0, std::memory_order_acquire);
    }
};

Result<abci::FinalizeBlockResponse> OrvexApp::FinalizeBlock(const abci::FinalizeBlockRequest& req) {
    const std::int64_t height = req.height;
    const std::int64_t blockTime = req.time.seconds;
    if (s_.finalizeLog)
        logf("[finalize] height=%d txs=%d time=%s", height, req.txs.size(), timeText(blockTime));

    // No allocation histograms: the C++ runtime keeps no cumulative allocation statistics to
    // sample (ORVEX_METRICS_ALLOC_SAMPLE_N is read and reported as not used).
    Metrics& m = metrics();
    const auto start = std::chrono::steady_clock::now();
    OnExit timer{[&] {
        observe(m.finalizeSeconds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }};

    exec::EmbeddedExec* e = executor();
    if (e == nullptr)
        return abci::FinalizeBlockResponse{};
    FinalizeRun run(req, *e, m);

    // A block left open by an earlier call that ended half-way would make this block's
    // transactions run under that block's header and state: never build on it.
    if (e->blockOpen()) {
        logf("[finalize] discarding a block left open before height %d", height);
        e->DiscardBlock();
    }
    // Every exit before the commit (a refused builder payment, an exception) drops the block.
    OnExit discardOpenBlock{[e] {
        if (e->blockOpen())
            e->DiscardBlock();
    }};

    setCoinbaseFromProposer(run);
    if (auto begun = beginBlock(run); !begun)
        return std::unexpected(begun.error());
    run.startPrepass(senderCache_.get());
    run.outcomes.resize(run.prepared.size());
    run.records.reserve(run.prepared.size());
    const std::thread::id executing = std::this_thread::get_id();
    // The transactions are prepared beside their execution, which takes them as they come. The
    // trace root covers the transactions that ran; it is derived beside them for every decoded
    // one, and used when none failed (deriveBlockCommitments checks). The records follow the
    // execution there too, and whatever they have not reached (all of them when both run on
    // this thread, one after the other) is built here after.
    runBeside(
        [&] {
            prepareTransactions(run);
            run.localDA = deriveDACommitment(req.txs);
            std::vector<Hash> decoded;
            decoded.reserve(run.prepared.size());
            for (const PreparedTx& p : run.prepared)
                if (p.decoded)
                    decoded.push_back(p.tx.hash());
            run.speculativeTrace = {deriveTraceRoot(decoded), std::move(decoded)};
            if (std::this_thread::get_id() != executing)
                buildRecords(run, true);
        },
        [&] { executeTransactions(run); });
    buildRecords(run, false);
    deriveBlockCommitments(run);
    maybeScheduleActivations(height, blockTime);
    run.operatorAddr = operatorFromProposer(req.proposerAddress);
    if (auto paid = settleBuilderPayment(run); !paid)
        return std::unexpected(paid.error());
    handleRewardSplits(req, run.builderAmount, run.operatorAddr);
    const Result<Hash> stateRoot = commitBlock(run);
    if (!stateRoot)
        return std::unexpected(stateRoot.error());
    updateAppHash(run, *stateRoot);
    recordBlock(run);
    // Once a nonce is mined nothing else waiting at it can be: a fee bump it beat included.
    // Only now, so that a lookup by hash finds the transaction waiting or mined at every moment.
    mempool_->mined(run.mined);
    sweepAndEvict(run);
    persistBlock(run);
    if (auto st = enforceCertificate(run); !st)
        return std::unexpected(st.error());
    refreshValidators(run);

    {
        std::lock_guard lock(mu_);
        run.resp.appHash = appHash_;
    }
    return std::move(run.resp);
}

void OrvexApp::setCoinbaseFromProposer(FinalizeRun& run) {
    if (const Address op = operatorFromProposer(run.req.proposerAddress); !op.isZero())
        run.e.SetCoinbase(op);
}

orvex::Status OrvexApp::beginBlock(FinalizeRun& run) {
    auto begun = run.e.BeginBlock(run.uheight(), run.utime());
    if (begun)
        begun = injectedFault("begin");
    if (!begun) {
        // Without an open block nothing can be executed, and a block finalized empty would
        // not be the block the chain decided: the node has to stop here.
        logf("[finalize] cannot begin block %d: %v", run.height, begun.error());
        return fail(formatf("begin block %d: %v", run.height, begun.error()));
    }
    return ok();
}

void OrvexApp::prepareTransactions(FinalizeRun& run) {
    while (run.prepareNextChunk()) {
    }
    // The executing thread may still be preparing chunks it took.
    for (std::size_t c = 0; c < run.chunks; ++c)
        run.awaitPrepared(c * kPrepareChunk);
}

void OrvexApp::executeTransactions(FinalizeRun& run) {
    const abci::FinalizeBlockRequest& req = run.req;
    exec::EmbeddedExec* e = &run.e;
    Metrics& m = run.m;
    abci::FinalizeBlockResponse& resp = run.resp;
    std::vector<Hash>& hashes = run.hashes;

    resp.txResults.reserve(req.txs.size());
    hashes.reserve(req.txs.size());
    const core::Signer& signer = *run.signer;
    std::uint64_t gasSum = 0;
    // Counted once for the block: the metric's atomic update costs more than the count.
    std::size_t executedCount = 0;
    OnExit counted{[&] {
        if (executedCount != 0)
            inc(m.txExecuted, static_cast<double>(executedCount));
    }};
    // Each finished transaction is published; the thread building the records is woken every
    // few rather than at each: records lagging a little behind cost nothing, a wake-up at every
    // one does. However this ends, it must learn that nothing more comes.
    const auto publish = [&run](std::size_t count) {
        run.executed.store(count, std::memory_order_release);
        if (count % 64 == 0)
            run.executed.notify_all();
    };
    OnExit over{[&run] {
        run.executed.fetch_or(FinalizeRun::kExecutionOver, std::memory_order_release);
        run.executed.notify_all();
    }};

    for (std::size_t i = 0; i < run.prepared.size(); publish(++i)) {
        run.awaitPrepared(i);
        PreparedTx& p = run.prepared[i];
        if (!p.decoded) {
            logf("[finalize] bad tx decode: %v (size=%d)", p.decoded.error(), req.txs[i].size());
            resp.txResults.push_back(failedResult(formatf("bad tx: %v", p.decoded.error())));
            inc(m.txFailed);
            continue;
        }
        const core::Transaction& tx = p.tx;
        const Hash txHash = tx.hash();
        std::optional<Address>& from = p.from;
        std::chrono::steady_clock::time_point applyStart;
        if (s_.metricsApplyTx)
            applyStart = std::chrono::steady_clock::now();
        auto receipt = e->ApplyTxDecoded(tx, /*bloom=*/false);
        if (s_.metricsApplyTx)
            observe(m.applyTxSeconds,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - applyStart)
                        .count());
        if (!receipt) {
            logf("[finalize] exec error: %v", receipt.error());
            resp.txResults.push_back(failedResult(formatf("exec: %v", receipt.error())));
            inc(m.txFailed);
            continue;
        }
        abci::ExecTxResult ok;
        ok.gasUsed = static_cast<std::int64_t>(receipt->gasUsed);
        resp.txResults.push_back(std::move(ok));
        ++executedCount;
        gasSum += receipt->gasUsed;

        if (!from || from->isZero()) {
            Address derived;
            try {
                if (auto r = signer.sender(tx))
                    derived = *r;
            } catch (const std::exception&) {
            }
            if (!derived.isZero())
                senderCache_->set(txHash, derived);
            from = derived;
        }
        if (!from->isZero())
            run.mined.emplace_back(*from, tx.nonce());
        run.outcomes[i] = {std::move(*receipt), *from};
        hashes.push_back(txHash);
    }
    run.gasSum = gasSum;
}

void OrvexApp::buildRecords(FinalizeRun& run, bool follow) {
    std::size_t k = run.recordsBuilt;
    for (;;) {
        const std::uint64_t state = run.executed.load(std::memory_order_acquire);
        const std::size_t ready = state & ~FinalizeRun::kExecutionOver;
        for (; k < ready; ++k) {
            FinalizeRun::Outcome& o = run.outcomes[k];
            if (!o.receipt)
                continue;
            std::shared_ptr<const liteReceipt> lite;
            if (s_.rpcStoreReceipts) {
                auto built = std::make_shared<liteReceipt>(receiptToLite(*o.receipt, s_.rpcStoreLogs));
                if (s_.rpcStoreLogs)
                    run.bloomless.push_back(built.get());
                lite = std::move(built);
            }
            run.records.push_back(buildTxRecord(run.prepared[k].tx, o.from, s_, run.blockHash,
                                                run.height,
                                                static_cast<std::int64_t>(run.records.size()),
                                                o.receipt->effectiveGasPrice, std::move(lite)));
            o.receipt.reset();
        }
        run.recordsBuilt = k;
        if (!follow || (state & FinalizeRun::kExecutionOver) != 0)
            return;
        run.executed.wait(state, std::memory_order_acquire);
    }
}

void OrvexApp::buildBlooms(FinalizeRun& run) {
    core::BloomBatch batch;
    for (liteReceipt* r : run.bloomless)
        addLiteLogs(batch, r->Bloom, r->Logs);
    batch.finish();
    for (const liteReceipt* r : run.bloomless)
        for (std::size_t b = 0; b < run.logsBloom.size(); ++b)
            run.logsBloom[b] |= r->Bloom[b];
}

void OrvexApp::deriveBlockCommitments(FinalizeRun& run) {
    const abci::FinalizeBlockRequest& req = run.req;
    core::Header* hdr = run.hdr = run.e.hdr();

    DACommitment da = std::move(run.localDA);
    if (auto remote = fetchDACommitmentFromService(req.txs);
        remote && !remote->commitment.isZero())
        da = std::move(*remote);
    if (hdr != nullptr)
        hdr->extra = da.commitment.toBytes();
    run.da = std::move(da);

    run.traceRoot = run.speculativeTrace.second == run.hashes ? run.speculativeTrace.first
                                                              : deriveTraceRoot(run.hashes);
}

orvex::Status OrvexApp::settleBuilderPayment(FinalizeRun& run) {
    const std::int64_t height = run.height;
    auto payment = collectBuilderPayment(run.req);
    if (!payment) {
        if (!s_.allowBuilderFallback)
            return std::unexpected(payment.error());
        logf("[builder] payment missing or invalid at height %d; falling back to self-build: %v",
             height, payment.error());
        return ok();
    }
    std::optional<BigInt>& builderAmount = run.builderAmount;
    builderAmount = payment->amount;
    if (builderAmount && *builderAmount > 0 && pbsActive(height) && height > 1) {
        {
            std::lock_guard lock(mu_);
            builderReceipts_[height] = builderReceipt{payment->receiptHash, *builderAmount};
        }
        markAssignmentFulfilled(height);
    }
    return ok();
}

Result<Hash> OrvexApp::commitBlock(FinalizeRun& run) {
    Result<Hash> root = std::unexpected(Error{});
    if (auto fault = injectedFault("commit"); !fault)
        root = std::unexpected(fault.error());
    else
        // The receipts' blooms are read from the records only, which go to the index after the
        // commit: they are built during it.
        root = run.e.CommitBlock([&] { buildBlooms(run); });
    if (!root) {
        // Answering the previous app hash would tell CometBFT a state that is not this
        // block's; the block is discarded (on the way out) and the node stops here.
        logf("[finalize] cannot commit block %d: %v", run.height, root.error());
        return fail(formatf("commit block %d: %v", run.height, root.error()));
    }
    return root;
}

void OrvexApp::updateAppHash(const FinalizeRun& run, const Hash& stateRoot) {
    {
        const Hash combined = combineAppHash(stateRoot, run.traceRoot);
        std::lock_guard lock(mu_);
        appHash_ = combined.toBytes();
    }

    Metrics& m = run.m;
    inc(m.blocksFinalized);
    set(m.height, static_cast<double>(run.height));
    const exec::StateStoreStats store = run.e.stateStoreStats();
    set(m.stateNodes, static_cast<double>(store.nodes));
    set(m.stateNodeBytes, static_cast<double>(store.nodeBytes));
    const auto advance = [](prometheus::Counter* c, double& last, double now) {
        if (now > last)
            inc(c, now - last);
        last = now;
    };
    advance(m.stateNodesFreed, m.lastNodesFreed, static_cast<double>(store.freedNodes));
    advance(m.stateCollectSeconds, m.lastCollectSeconds, store.collectSeconds);
    if (run.gasSum != 0)
        inc(m.gasUsedTotal, static_cast<double>(run.gasSum));
    if (s_.finalizeLog) {
        std::lock_guard lock(mu_);
        logf("[finalize] committed height=%d appHash=%x", run.height, appHash_);
    }
}

namespace {

/// A block finalized again at a height the index already holds (CometBFT replaying its blocks
/// into a restarted process, over the index loaded from disk) is the same block when its
/// CometBFT hash is: what the challenge window and the verdicts decided about it stays. Without
/// this a replay would make an invalidated block pending, then final, again.
void carryFinality(const blockRecord& old, blockRecord& rec) {
    if (rec.BlockHash.size() != 32 || old.BlockHash != rec.BlockHash)
        return;
    if (!old.Finalized && !old.Invalidated && old.DisputeAt == 0)
        return;
    rec.Finalized = old.Finalized;
    rec.Invalidated = old.Invalidated;
    rec.DisputeAt = old.DisputeAt;
    rec.ChallengeExpiry = old.ChallengeExpiry;
}

}  // namespace

void OrvexApp::recordBlock(FinalizeRun& run) {
    const std::int64_t height = run.height;
    const std::int64_t blockTime = run.blockTime;
    const core::Header* hdr = run.hdr;
    const DACommitment& da = run.da;

    auto rec = std::make_shared<blockRecord>();
    rec->Height = height;
    rec->BlockHash = run.blockHash;
    rec->TraceRoot = run.traceRoot.toBytes();
    rec->Time = blockTime;
    rec->GasUsed = run.gasSum;
    rec->TxHashes = run.hashes;
    rec->LogsBloom = run.logsBloom;
    if (hdr != nullptr) {
        rec->EVMHash = hdr->hash().toBytes();
        rec->ParentHash = hdr->parentHash.toBytes();
        rec->StateRoot = hdr->stateRoot.toBytes();
        rec->ReceiptRoot = hdr->receiptRoot.toBytes();
        rec->DACommitment = !hdr->extra.empty() ? hdr->extra : da.commitment.toBytes();
        rec->daParams = std::make_shared<DAParams>(da.params);
        rec->GasLimit = hdr->gasLimit;
        rec->BaseFee = hdr->baseFee ? toBigInt(*hdr->baseFee) : BigInt(0);
        rec->Miner = hdr->coinbase;
    }
    if (s_.challengeWindowSec > 0)
        rec->ChallengeExpiry = blockTime + s_.challengeWindowSec;
    rec->Finalized = s_.challengeWindowSec <= 0;

    run.snapshotDue = s_.snapshotEvery <= 1 || height % s_.snapshotEvery == 0;
    run.toPersist = indexStoreOpen_ || run.snapshotDue;
    const bool toPersist = run.toPersist;
    indexPersistTask& task = run.task;
    // In file mode the task only asks for a snapshot, which reads the whole index itself.
    const bool copyForStore = toPersist && indexStoreOpen_;
    std::lock_guard lock(mu_);
    if (auto it = index_.blockInfo.find(height); it != index_.blockInfo.end() && it->second)
        carryFinality(*it->second, *rec);
    index_.blockInfo[height] = rec;
    index_.indexBlockHashesLocked(rec.get());
    index_.updateEarliestHeightLocked(height);
    index_.updateFinalizedHeadLocked(*rec);
    if (rec->ChallengeExpiry > 0 && !rec->Finalized &&
        (index_.nextFinalizeAt <= 0 || rec->ChallengeExpiry < index_.nextFinalizeAt))
        index_.nextFinalizeAt = rec->ChallengeExpiry;
    if (copyForStore)
        task.block = cloneBlockRecord(rec);
    for (auto& t : run.records) {
        if (copyForStore)
            task.txs.push_back(t);
        if (!s_.rpcMemoryLogs && t.Receipt) {
            auto trimmed = std::make_shared<liteReceipt>(*t.Receipt);
            trimmed->LogsTruncated = !t.Receipt->Logs.empty() && s_.rpcStoreLogs;
            trimmed->Logs.clear();
            trimmed->Bloom = core::Bloom{};
            t.Receipt = std::move(trimmed);
        }
        const Hash key = t.hash;
        index_.txIndex.insert_or_assign(key, std::move(t));
    }
}

void OrvexApp::sweepAndEvict(FinalizeRun& run) {
    std::lock_guard lock(mu_);
    maybeFinalizeOldLocked(run.blockTime);
    run.task.evicted = index_.evictOldLocked(run.height);
}

void OrvexApp::persistBlock(FinalizeRun& run) {
    if (run.toPersist) {
        run.task.snapshot = run.snapshotDue;
        queueIndexPersist(std::move(run.task));
    }
}

orvex::Status OrvexApp::enforceCertificate(const FinalizeRun& run) {
    const std::int64_t height = run.height;
    const abci::FinalizeBlockRequest& req = run.req;
    if (height > 1 && qcActive(height)) {
        if (req.hash.empty()) {
            logf("[qc] skipping enforcement at height %d: block hash not provided", height);
        } else if (req.hash.size() != 32) {
            return fail(
                formatf("block hash length %d invalid for height %d", req.hash.size(), height));
        } else if (auto st = consumeQC(height, req.hash); !st) {
            return std::unexpected(st.error());
        }
    }
    return ok();
}

void OrvexApp::refreshValidators(FinalizeRun& run) {
    if (!s_.validatorRegistry.isZero()) {
        auto updates = refreshValidatorSet();
        if (!updates)
            logf("[validators] refresh failed: %v", updates.error());
        else if (!updates->empty())
            run.resp.validatorUpdates = std::move(*updates);
    }
}

Result<abci::CommitResponse> OrvexApp::Commit(const abci::CommitRequest&) {
    std::lock_guard lock(mu_);
    height_.store(height_.load() + 1);
    ++checktxEpoch_;
    dropConsumableUpToLocked(height_.load());
    return {};
}

}  // namespace orvex::app
