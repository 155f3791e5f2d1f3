#pragma once

// OrvexApp: the one ABCI application object of orvex-abci. It implements the plain ABCI
// interface, which the socket and gRPC servers drive for CometBFT; the RPC gateway reads it
// through its accessors.
//
// Locks: `mu_` (the application lock) guards the chain index, the certificates, builder
// receipts, the proposer index, the finalized head, the dispute and slash queues and the dispute
// dedupe record; it may be held while taking the executor's locks, never the reverse. The
// finality listeners' own lock is taken under `mu_`, never the reverse. The CheckTx caches
// have their own locks and are never held with `mu_`. `height_` is written under `mu_` but
// readable without it. The builder automation's locks (`assignMu` before `pendingMu`) are never
// taken with `mu_` held, and its slash task releases `mu_` before taking `pendingMu`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvex/abci_types/application.hpp"  // the plain request/answer records only (no wire code)
#include "orvex/app/admission.hpp"
#include "orvex/app/builder_automation.hpp"
#include "orvex/app/checktx_cache.hpp"
#include "orvex/app/da.hpp"
#include "orvex/app/dispute.hpp"
#include "orvex/app/dispute_dedupe.hpp"
#include "orvex/app/index_store.hpp"
#include "orvex/app/mempool_index.hpp"
#include "orvex/app/metrics.hpp"
#include "orvex/app/nonce_gaps.hpp"
#include "orvex/app/persist_queue.hpp"
#include "orvex/app/qc_wire.hpp"
#include "orvex/common/pool.hpp"
#include "orvex/app/chain_index.hpp"
#include "orvex/app/rewards.hpp"
#include "orvex/app/settings.hpp"
#include "orvex/app/state_queries.hpp"
#include "orvex/app/trace.hpp"
#include "orvex/app/tx_pool.hpp"
#include "orvex/app/validator_set.hpp"
#include "orvex/common/bigint.hpp"
#include "orvex/common/result.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/core/system_addresses.hpp"
#include "orvex/exec/embedded_exec.hpp"
#include "orvex/exec/state_override.hpp"
#include "orvex/exec/trace_replay.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::app {

struct QCConfigView {
    bool enforce = false;
    std::int64_t thresholdBps = 0;
    std::int64_t activateAt = 0;
    std::int64_t activateWithin = 0;
};
struct PBSConfigView {
    bool required = false;
    std::int64_t activateAt = 0;
    std::int64_t activateWithin = 0;
    bool allowFallback = false;
};

/// The builder payment FinalizeBlock collected at a height, until its certificate is checked.
struct builderReceipt {
    Hash ReceiptHash;
    BigInt Amount;
};

/// What a finished block, a verdict or a retention change leaves for the persistence task:
/// copies of the records, converted to their persisted forms by the task itself so that
/// finalization does not pay for it.
struct indexPersistTask {
    std::shared_ptr<const blockRecord> block;
    std::vector<txRecord> txs;
    Eviction evicted;
    bool snapshot = false;
};

struct BuilderPayment {
    std::optional<BigInt> amount;
    Hash receiptHash;
};

class OrvexApp final : public abci::Application {
  public:
    /// Builds the application from the environment; never fails. `system` goes to the executor.
    static std::unique_ptr<OrvexApp> NewOrvexApp(core::SystemAddresses system = {});
    explicit OrvexApp(core::SystemAddresses system = {});
    ~OrvexApp() override;
    OrvexApp(const OrvexApp&) = delete;
    OrvexApp& operator=(const OrvexApp&) = delete;

    // ABCI. Only FinalizeBlock ever fails: on a refused builder payment (fallback off), a
    // quorum-certificate failure, or an executor that can neither open nor commit the block.
    // Whatever the exit, no block is left open in the executor.
    Result<abci::InfoResponse> Info(const abci::InfoRequest& req) override;
    Result<abci::InitChainResponse> InitChain(const abci::InitChainRequest& req) override;
    Result<abci::CheckTxResponse> CheckTx(const abci::CheckTxRequest& req) override;
    Result<abci::PrepareProposalResponse> PrepareProposal(
        const abci::PrepareProposalRequest& req) override;
    Result<abci::ProcessProposalResponse> ProcessProposal(
        const abci::ProcessProposalRequest& req) override;
    Result<abci::ExtendVoteResponse> ExtendVote(const abci::ExtendVoteRequest& req) override;
    Result<abci::VerifyVoteExtensionResponse> VerifyVoteExtension(
        const abci::VerifyVoteExtensionRequest& req) override;
    Result<abci::FinalizeBlockResponse> FinalizeBlock(
        const abci::FinalizeBlockRequest& req) override;
    Result<abci::CommitResponse> Commit(const abci::CommitRequest& req) override;

    // Accessors.
    /// Last committed height and the application hash of the last finalized block.
    std::pair<std::int64_t, Bytes> Status();
    /// The last committed height, without the lock.
    std::int64_t Height() const { return height_.load(); }
    /// The private metric registry (the metric set is created on first need).
    prometheus::Registry& MetricsRegistry();
    /// The committed state for reading; creates the executor when needed.
    Result<std::unique_ptr<state::StateDB>> openState();
    /// The executor, created on first need; null when it cannot be created.
    exec::EmbeddedExec* executor();
    /// The chain id of the executor's configuration, when known.
    std::optional<uint256> chainId();
    /// Chain id, block gas limit and next base fee that admission checks a transaction against
    /// (shared with the gateway's pre-check); members the executor cannot give yet stay unset.
    AdmissionLimits admissionLimits();
    QCConfigView QCConfig() const;
    PBSConfigView PBSConfig() const;
    const AppSettings& settings() const { return s_; }
    /// Base-fee shares held back for a later block (finalization thread only).
    const RewardLedger& rewardLedger() const { return rewards_; }
    /// The validator set reported to CometBFT last (finalization thread only).
    const ValidatorSet& validatorSet() const { return validators_; }

    /// Changes the retention window at run time (negative means 0, keep everything).
    void RPC_SetRetention(std::int64_t n);
    /// Deep copies of every block record.
    std::map<std::int64_t, std::shared_ptr<blockRecord>> Blocks();
    /// A copy of one transaction record.
    std::optional<txRecord> txByHash(const Hash& h);

    // ---- Index queries (queries.cpp): copies out of the chain index for the RPC gateway. ----
    // Every accessor that says "finality check" first runs the challenge-window sweep for the
    // current time under the application lock and keeps the lock for its lookup.

    /// Chain id 9601 stands in when no chain configuration with a chain id is loaded.
    static constexpr std::uint64_t kDefaultChainID = 9601;

    struct StateAvailabilityView {
        bool available = false;    // a block record exists at the height
        std::int64_t earliest = 0;  // lowest height held; the queried height when none
        std::int64_t retention = 0;
        bool archival = false;  // retention <= 0: nothing is evicted
    };
    struct DACommitmentView {
        Bytes commitment;
        std::shared_ptr<DAParams> params;  // a copy; null when the block had none
    };

    /// The loaded chain id (the executor is not created for it), else kDefaultChainID.
    BigInt RPC_ChainID();
    /// The committed height, 0 when negative; no lock.
    std::uint64_t RPC_BlockNumber() const;
    StateAvailabilityView RPC_StateAvailability(std::int64_t height);
    /// A copy of the indexed transaction; the key-value store is not consulted.
    std::optional<txRecord> RPC_GetTx(const Hash& h);
    /// As RPC_GetTx, with logs moved to the key-value store read back into the receipt.
    std::optional<txRecord> RPC_GetTxWithLogs(const Hash& h);
    /// What a log query reads of one block: taken under the lock, read without it (the
    /// receipts are immutable once indexed).
    struct BlockLogsView {
        std::uint64_t height = 0;
        Bytes displayHash;  // the EVM hash, or the CometBFT hash for a block without one
        struct Tx {
            std::uint64_t index = 0;  // position in the block
            Hash hash;
            std::shared_ptr<const liteReceipt> receipt;
        };
        std::vector<Tx> txs;  // the indexed ones with a receipt, in block order
    };
    /// The held blocks from..to (ascending, at most `maxBlocks` heights examined) with
    /// transactions whose logs bloom `mayMatch` accepts; a block without a bloom (one loaded
    /// from the persisted index) is taken as it is. One lock for them all. `next` is set to the
    /// first height not examined, nullopt when the whole range was.
    std::vector<BlockLogsView> RPC_BlockLogsInRange(
        std::uint64_t from, std::uint64_t to, std::size_t maxBlocks,
        const std::function<bool(const core::Bloom&)>& mayMatch,
        std::optional<std::uint64_t>& next);
    /// `receipt` of the transaction `txHash` with logs moved to the key-value store read back
    /// (without the application lock); `receipt` itself when none were moved.
    std::shared_ptr<const liteReceipt> RPC_ReceiptWithStoredLogs(
        const Hash& txHash, std::shared_ptr<const liteReceipt> receipt);
    /// Deep copies; null when the block is not held.
    std::shared_ptr<blockRecord> RPC_GetBlockByNumber(std::int64_t height);
    /// By EVM hash or CometBFT block hash.
    std::shared_ptr<blockRecord> RPC_GetBlockByHash(const Hash& h);
    /// The hash Ethereum clients know the block at `height` by (its EVM hash, or the CometBFT
    /// hash for a block without one); nullopt when the block is not held.
    std::optional<Bytes> RPC_GetEthBlockHash(std::int64_t height);
    std::optional<Bytes> RPC_GetStateRoot(std::int64_t height);
    std::optional<DACommitmentView> RPC_GetDACommitment(std::int64_t height);
    /// Height and hash of the finalized head; (0, empty) when there is none.
    std::pair<std::int64_t, Bytes> RPC_FinalizedHead();
    /// The finalized head's record when it is held, final and not invalidated.
    std::shared_ptr<blockRecord> RPC_GetFinalizedHead();

  private:
    /// The finality check: the challenge-window sweep for the current time (mu_ held).
    void finalityCheckLocked();

  public:
    // ---- Challenge window and disputes (dispute.cpp) ----------------------------------------
    /// Applies a dispute verdict once: a repeat of the same (height, verdict, challenger) within
    /// the dedupe lifetime does nothing and succeeds. Valid: the block becomes final (its expiry
    /// cleared). Invalid: the block is invalidated, the finalized head moves back when it was
    /// that block, and a slash of its proposer is queued when the proposer holds a balance.
    /// Fails with "block %d not found" for a height the index does not hold (the verdict still
    /// counts as handled).
    orvex::Status ApplyDisputeResult(std::int64_t height, bool valid, const Address& challenger);
    /// Hands over the applied verdicts not drained yet, oldest first, and empties the queue.
    std::vector<DisputeEvent> PopDisputeEvents();
    /// Hands over the slash actions not drained yet, oldest first, and empties the queue.
    std::vector<SlashAction> PopSlashQueue();
    /// Puts actions whose delivery failed back in front of those queued meanwhile, so delivery
    /// keeps queueing order.
    void RequeueSlashAction(std::vector<SlashAction> actions);
    /// Entries of the dispute dedupe record.
    std::size_t disputeDedupeEntries();

    /// Registers a listener for finality events (a block became final, or a verdict invalidated
    /// it). A finality-stream publisher subscribes once at start. The listener runs on the
    /// thread that caused the change, with the application lock held: it must return at once
    /// (queue the event, wake its own thread), must not throw, and must not call OrvexApp.
    /// Events of one block come in the order they happened. Listeners are never removed.
    void SubscribeFinality(FinalityListener listener);

    /// Tests only: the clock (Unix seconds) verdicts and the dedupe record use.
    void setClockForTesting(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

  private:
    /// The finalization sweep at `now` (block time; ≤ 0: the local clock), telling listeners.
    void maybeFinalizeOldLocked(std::int64_t now);
    bool markDisputeHandledLocked(const std::string& key);
    /// The slash of an invalid verdict's proposer; nullopt when there is nothing to slash.
    std::optional<SlashAction> computeSlashLocked(const DisputeEvent& ev);
    void notifyFinalityLocked(FinalityEvent::Kind kind, bool byVerdict, DisputeEvent block);
    std::int64_t nowSeconds() const;
    // ---- end of disputes --------------------------------------------------------------------
    /// The transaction as persisted in the key-value index store, logs included.
    std::optional<txRecord> storedTx(const Hash& h);

  public:
    // ---- end of index queries ----

    bool qcActive(std::int64_t h) const;
    bool pbsActive(std::int64_t h) const;

    /// Certificates are filed only for the next heights to commit: (committed, committed +
    /// kQCFilingWindow]. Vote extensions come from any validator, so nothing else may grow the
    /// store; what can no longer be consumed is dropped at each Commit.
    static constexpr std::int64_t kQCFilingWindow = 8;
    /// Files `qc` under its height, replacing an earlier one; false (nothing filed) when the
    /// height is outside the filing window.
    bool storeQC(quorumCertificate qc);
    /// Tests and diagnostics: how many certificates and builder receipts are held.
    std::size_t pendingQCCount();
    std::size_t builderReceiptCount();

    // ---- Trace queries: trace roots and inclusion proofs of recorded blocks ----------------
    /// The block's trace root; absent when the height is not held (invalidated blocks too).
    std::optional<Bytes> RPC_GetTraceRoot(std::int64_t height);
    /// The inclusion proof of the transaction at `index`; absent when the height is not held,
    /// is invalidated, or has no transaction at `index`.
    std::optional<TraceProof> RPC_GetTraceProof(std::int64_t height, std::int64_t index);
    /// Up to 256 items from `start` with their shared proof nodes. Errors: "block not found",
    /// "block invalidated", "invalid start/count", "empty trace tree".
    Result<TraceSlice> RPC_GetTraceSlice(std::int64_t height,
                                         std::int64_t start,
                                         std::int64_t count);

  private:
    /// A copy of the held block's transaction hashes, after the finality sweep; absent when
    /// the height is not held or invalidated (`*invalidated` tells which).
    std::optional<std::vector<Hash>> traceHashes(std::int64_t height, bool* invalidated);
    /// Whether the block is still held and not invalidated.
    bool traceStillServed(std::int64_t height);
    BufferPool<traceSliceOutput> tracePool_;
    // ---- end of trace queries --------------------------------------------------------------

  public:
    // --- State queries (state_queries.cpp): account state, proofs, calls and fees, all read at
    // the executor's last committed state. None holds `mu_` beyond its finality check except
    // RPC_GasPrice, which holds it throughout.
    /// Account proof with one storage proof per key, in request order.
    Result<accountProofResult> RPC_GetProof(const Address& addr,
                                            const std::vector<std::string>& keys,
                                            const BlockRef& at = {});
    /// The state the block `at` committed, with its header. Fails with "header not found" for
    /// a block above the head, "header for hash not found" for an unknown hash, and
    /// historicalStateUnavailable(N) when block N's state is no longer held.
    Result<StateAtBlock> RPC_StateAt(const BlockRef& at);
    /// Whether the node store still holds the state trie of `root`: the one place that decides
    /// which blocks' states can be served.
    bool stateRootHeld(const Hash& root);
    /// An ordinary call (value transfers and storage writes allowed) on a throwaway copy of the
    /// state `at` committed; nothing it does is kept. Gas 0 means kDefaultCallGas.
    /// `overrides` (may be null) change the copy before the call runs.
    std::expected<Bytes, exec::CallError> RPC_Call(const Address& from, const Address& to,
                                                   BytesView data, std::uint64_t gas,
                                                   const BigInt& value, const BlockRef& at,
                                                   const exec::StateOverrides* overrides = nullptr);
    /// Read-only call; gas 0 means the executor's default.
    std::expected<Bytes, exec::CallError> RPC_StaticCall(const Address& from, const Address& to,
                                                         BytesView data, std::uint64_t gas);
    /// Zero (or empty) for a missing account or when the state cannot be opened.
    BigInt RPC_GetBalance(const Address& addr);
    std::uint64_t RPC_GetTransactionCount(const Address& addr);
    /// The committed nonce, or the next one CheckTx expects when it has admitted consecutive
    /// transactions of this sender since the last commit: what a wallet signs its next one with.
    std::uint64_t RPC_GetPendingTransactionCount(const Address& addr);
    Bytes RPC_GetCode(const Address& addr);
    Hash RPC_GetStorageAt(const Address& addr, const Hash& slot);
    /// A transaction waiting in the mempool, as the by-hash record of a transaction with no
    /// block yet ("gasPrice" of a type-2 one is its fee cap).
    std::optional<txRecord> RPC_GetPendingTx(const Hash& h);
    /// A waiting transaction and whether it is queued behind a nonce gap rather than pending
    /// (executable from the sender's committed nonce on).
    struct PoolTx {
        txRecord tx;
        bool queued = false;
    };
    /// The mempool's transactions ordered by sender and nonce (one sender's when given),
    /// those below their sender's committed nonce left out.
    std::vector<PoolTx> RPC_TxPool(const std::optional<Address>& sender = std::nullopt);
    /// The mempool index, for proposal assembly and tests.
    const MempoolIndex& mempoolIndex() const { return *mempool_; }
    /// Base fee of the block at the committed height (0 when unknown) plus 1 gwei.
    BigInt RPC_GasPrice();
    /// Bisection over gas limits against the last committed state; `to` absent: a creation.
    std::uint64_t RPC_EstimateGas(const Address& from, const std::optional<Address>& to,
                                  const std::optional<BigInt>& value, BytesView data);
    /// The same, but a call that fails even at the block gas limit answers why (the status
    /// text and any revert data) instead of the default estimate.
    std::expected<std::uint64_t, exec::CallError> RPC_EstimateGasOrFailure(
        const Address& from, const std::optional<Address>& to,
        const std::optional<BigInt>& value, BytesView data, const BlockRef& at = {},
        const exec::StateOverrides* overrides = nullptr);
    // --- end of state queries

    // --- Debug tracing (debug_trace.cpp): recorded transactions re-executed on the state their
    // block's parent committed, the block's earlier transactions applied first. A parent whose
    // state is no longer held answers historicalStateUnavailable.
    /// The tracer of transaction i (with hash h) of a traced block; null runs it untraced.
    using TracerFor = std::function<exec::TxTracer*(std::size_t i, const Hash& h)>;
    /// Runs the recorded transaction `hash` under `tracer`.
    orvex::Status RPC_TraceTransaction(const Hash& hash, exec::TxTracer& tracer);
    /// Runs every transaction of the block `at`; answers their hashes in block order.
    Result<std::vector<Hash>> RPC_TraceBlock(const BlockRef& at, const TracerFor& tracerFor);
    /// Runs `call` as a transaction on the state `at` committed, changed first by `overrides`;
    /// nothing it does is kept.
    orvex::Status RPC_TraceCall(const exec::TracedCall& call, const BlockRef& at,
                                exec::TxTracer& tracer,
                                const exec::StateOverrides* overrides = nullptr);
    /// The access list `call` needs (EIP-2930), found by running it until the list it touches
    /// stops changing, with the gas it uses when sent with that list.
    Result<AccessListResult> RPC_CreateAccessList(const exec::TracedCall& call,
                                                  const BlockRef& at);
    // --- end of debug tracing

  private:
    /// The block's first `count` transactions replayed, traced as `tracerFor` says.
    Result<std::vector<Hash>> traceBlockPrefix(const blockRecord& b, std::size_t count,
                                               const TracerFor& tracerFor);
    std::uint64_t estimateGas(const Address& from, const std::optional<Address>& to,
                              const std::optional<BigInt>& value, BytesView data,
                              const BlockRef& at, exec::CallError* failure,
                              const exec::StateOverrides* overrides = nullptr);
    Metrics& metrics();
    core::Signer signerFor(std::uint64_t height, std::uint64_t time);

    // FinalizeBlock's own steps (finalize.cpp), listed in the order it runs them; the steps
    // other parts own (activations, builder payment, fee split) are called between them.
    struct FinalizeRun;
    void setCoinbaseFromProposer(FinalizeRun& run);
    /// Fails when the executor cannot open the block: nothing can be executed then.
    orvex::Status beginBlock(FinalizeRun& run);
    /// The side thread's share of the prepass: decodes the block's transactions and finds
    /// their senders (the cache, else recovery) chunk after chunk, while the execution takes
    /// chunks too when it catches up; returns once every chunk is prepared.
    void prepareTransactions(FinalizeRun& run);
    /// Runs the prepared transactions in order; the data-availability commitment of the
    /// block's bytes is derived beside them, and their records are built beside them as they
    /// finish (buildRecords).
    void executeTransactions(FinalizeRun& run);
    /// Turns the executed transactions' outcomes into records, in order, from the first not yet
    /// built. With `follow`, keeps up with the execution running on another thread until it
    /// is over; without, builds what is there and returns.
    void buildRecords(FinalizeRun& run, bool follow);
    /// The blooms of the block's receipts kept with their logs, and the block's.
    void buildBlooms(FinalizeRun& run);
    /// The data-availability commitment into the open header's extra data, and the trace root.
    void deriveBlockCommitments(FinalizeRun& run);
    /// Fails only when the payment is refused and falling back to self-build is not allowed.
    orvex::Status settleBuilderPayment(FinalizeRun& run);
    /// The committed state root; fails when the state cannot be committed.
    Result<Hash> commitBlock(FinalizeRun& run);
    void updateAppHash(const FinalizeRun& run, const Hash& stateRoot);
    void recordBlock(FinalizeRun& run);
    void sweepAndEvict(FinalizeRun& run);
    void persistBlock(FinalizeRun& run);
    orvex::Status enforceCertificate(const FinalizeRun& run);
    void refreshValidators(FinalizeRun& run);

    // Certificates and activation.
    orvex::Status consumeQC(std::int64_t height, const Bytes& blockHash);
    /// Drops certificates and builder receipts of heights up to `committed` (mu_ held).
    void dropConsumableUpToLocked(std::int64_t committed);
    void maybeScheduleActivations(std::int64_t height, std::int64_t blockTime);

    // Builder market.
    void initBuilderAutomation();
    void maybeAssignBuilder(std::int64_t height);
    Result<BuilderPayment> collectBuilderPayment(const abci::FinalizeBlockRequest& req);
    void markAssignmentFulfilled(std::int64_t height);

    // Fee split and validator set.
    void handleRewardSplits(const abci::FinalizeBlockRequest& req,
                            const std::optional<BigInt>& builderAmount,
                            const Address& operatorAddr);
    Result<std::vector<abci::ValidatorUpdate>> refreshValidatorSet();
    Result<ValidatorSet> fetchValidatorSet();
    Address operatorFromProposer(const Bytes& proposer);

    // Data availability (da.cpp), with this application's settings.
    DACommitment deriveDACommitment(const std::vector<Bytes>& txs) const;
    Result<DACommitment> fetchDACommitmentFromService(const std::vector<Bytes>& txs);

    // Index persistence and disputes.
    bool initIndexStore();
    void loadIndexLocked();
    void startIndexPersistLoop();
    void queueIndexPersist(indexPersistTask task);
    void indexPersistLoop();
    void applyIndexPersistTask(const indexPersistTask& task);
    /// Writes the whole index to the snapshot file (nothing without a snapshot path).
    orvex::Status persistIndexSnapshot();
    void loadDisputeDedupeLocked();

    AppSettings s_;
    core::SystemAddresses system_;
    net::HttpClient daHttp_;
    std::mutex mu_;
    std::atomic<std::int64_t> height_{0};
    Bytes appHash_;

    std::mutex execInitMu_;
    std::unique_ptr<exec::EmbeddedExec> execOwner_;
    std::atomic<exec::EmbeddedExec*> exec_{nullptr};

    std::once_flag metricsOnce_;
    std::unique_ptr<Metrics> met_;

    ChainIndex index_;
    bool indexStoreOpen_ = false;
    std::unique_ptr<indexStore> indexStore_;
    std::unique_ptr<PersistQueue<indexPersistTask>> indexPersistCh_;
    std::thread indexPersistThread_;

    // Activation heights may be scheduled once at run time.
    std::atomic<std::int64_t> qcActivateAt_{0};
    std::atomic<std::int64_t> pbsActivateAt_{0};
    // Ordered by height so that a commit drops what it passed in one sweep (mu_ held).
    std::map<std::int64_t, quorumCertificate> pendingQCs_;
    std::map<std::int64_t, builderReceipt> builderReceipts_;
    std::unordered_map<Address, Address, FixedBytesHasher> proposerIndex_;
    // Touched by block finalization and InitChain only, which CometBFT never runs together.
    RewardLedger rewards_{s_};
    ValidatorSet validators_;
    DisputeDedupe disputeDedupe_{"", 0};
    std::vector<DisputeEvent> disputeEvents_;
    std::vector<SlashAction> slashEvents_;
    std::mutex finalityMu_;
    std::vector<FinalityListener> finalityListeners_;
    std::function<std::int64_t()> clock_;

    std::atomic<std::int64_t> checktxEpoch_{0};
    std::unique_ptr<SenderCache> senderCache_;
    std::unique_ptr<NonceCache> nonceCache_;
    std::unique_ptr<NonceGapWatch> nonceGaps_;
    std::unique_ptr<MempoolIndex> mempool_;
    /// CheckTx's decision; CheckTx itself keeps the mempool index in step with it.
    abci::CheckTxResponse checkTx(const abci::CheckTxRequest& req, const Hash& txHash);

    // ---- Transaction pool: CheckTx, PrepareProposal and FinalizeBlock each decode into one
    // pooled object per call (a TxPool::Lease over txPool_), returned on every exit.
  public:
    /// A transaction object with its cached hash, size and sender cleared.
    std::unique_ptr<core::Transaction> getTx() { return txPool_.take(); }
    /// Clears the caches again and keeps the object for reuse; does nothing for null.
    void putTx(std::unique_ptr<core::Transaction> tx) { txPool_.put(std::move(tx)); }

  private:
    TxPool txPool_;
    // ---- end of transaction pool

  public:
    /// Tests only: waits until the persistence task has written everything queued so far.
    void waitIndexPersistForTesting() {
        if (indexPersistCh_)
            indexPersistCh_->waitIdle();
    }
    /// Tests only: a failure to inject at a step of FinalizeBlock ("begin" after the block is
    /// opened, "commit" in place of committing it; "persist" before the persistence task takes
    /// each task, where the hook may also wait); the hook answers ok() to let a step run.
    using FaultHook = std::function<orvex::Status(std::string_view step)>;
    void setFaultHookForTesting(FaultHook hook) { faultHook_ = std::move(hook); }

  private:
    orvex::Status injectedFault(std::string_view step) const {
        return faultHook_ ? faultHook_(step) : orvex::ok();
    }
    FaultHook faultHook_;

  public:
    /// The relay automation (its open assignments, for tests and diagnostics).
    builderAutomation& builderAuto() { return builderAuto_; }

  private:
    // Last, so that its slash task, which reads the committed height under `mu_`, stops first.
    builderAutomation builderAuto_;
};

}  // namespace orvex::app
