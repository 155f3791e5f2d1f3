#pragma once

// The executor: owns the world state and runs one block at a time through the engine.
//
// API CONTRACT: the application (block finalization, admission, queries) is written against these
// declarations while the executor is being built; extend, never rename.
//
// Lifecycle per block: SetCoinbase (optional) -> BeginBlock -> ApplyTxDecoded per transaction ->
// fee split (BlockBaseFees, BlockPriorityFees, Deposit...) -> CommitBlock. Every block-lifecycle
// operation takes `mu`; StaticCall and stateSnapshot take only `stateMu` for reading, so they run
// beside an open block and always see the last committed block. Lock order: mu before stateMu.
// Trie nodes no kept root reaches are freed by a collector thread while no block is
// being built, in small steps that a commit waits for at most one of; it works beside the blocks
// only when they leave it no idle time, and a commit catches up itself only when far behind.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/core/chain_config.hpp"
#include "orvex/core/header.hpp"
#include "orvex/core/receipt.hpp"
#include "orvex/core/system_addresses.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/exec/call_env.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::exec {

struct ExecConfig {
    std::string GenesisPath;  // empty: the search places
    Address Coinbase;         // zero: the genesis coinbase
    bool ApplyLog = false;    // one log line per applied transaction
    /// Copied into the loaded chain configuration, where the engine reads it.
    core::SystemAddresses System;
    /// Committed state roots whose state stays readable (the last ones, the head included);
    /// at least 1. Nodes no kept root reaches are freed in the background.
    std::uint64_t StateRootsKept = kDefaultStateRootsKept;

    static constexpr std::uint64_t kDefaultStateRootsKept = 128;
};

/// The node store's figures, for metrics: plain numbers, read without stopping the engine.
struct StateStoreStats {
    std::size_t nodes = 0;         // trie nodes held
    std::size_t nodeBytes = 0;     // bytes of their encodings
    std::uint64_t freedNodes = 0;  // freed so far
    std::size_t pendingNodes = 0;  // doomed, not freed yet
    double collectSeconds = 0;     // time spent freeing so far
    std::size_t rootsKept = 0;     // roots in the window now
};

/// A hold on a root in the node store: the state at the root stays readable while some copy
/// of the hold lives.
class StateRootHold {
public:
    StateRootHold(std::shared_ptr<state::Database> db, const Hash& root)
        : db_(std::move(db)), root_(root) {}
    ~StateRootHold() { db_->nodes().release(root_); }
    StateRootHold(const StateRootHold&) = delete;
    StateRootHold& operator=(const StateRootHold&) = delete;

private:
    std::shared_ptr<state::Database> db_;
    Hash root_;
};

/// What readers get: the last committed header and root over the shared state database. The
/// root is held from the moment it is read, so that it stays readable (a StateDB opened at it
/// included) while the snapshot lives, whatever blocks commit meanwhile.
struct StateSnapshot {
    std::optional<core::Header> parentHdr;
    std::shared_ptr<state::Database> stateDB;
    Hash lastRoot;
    std::shared_ptr<const StateRootHold> rootHold;  // null for the empty state
};


class EmbeddedExec {
public:
    static Result<std::unique_ptr<EmbeddedExec>> NewEmbeddedExec(const ExecConfig& cfg);
    ~EmbeddedExec();

    void SetCoinbase(const Address& coinbase);
    Status BeginBlock(std::uint64_t height, std::uint64_t time);
    Result<core::Receipt> ApplyTx(BytesView raw);
    /// `bloom` false leaves the receipt's bloom empty, for a caller that builds the blooms of
    /// the whole block at once (core::BloomBatch).
    Result<core::Receipt> ApplyTxDecoded(const core::Transaction& tx, bool bloom = true);

    BigInt BlockFees() const;
    BigInt BlockBaseFees() const;
    BigInt BlockPriorityFees() const;
    /// The base and priority fees of the open block that the coinbase received in native coin:
    /// the totals above less those of stable-gas transactions, whose gas the paymaster settles.
    /// What the fee split may move out of the coinbase.
    BigInt BlockNativeBaseFees() const;
    BigInt BlockNativePriorityFees() const;

    /// Protocol calls of the fee split: EVM calls from the coinbase to the reward contract's
    /// `deposit`, with the amount as value (no nonce, no gas charged, no receipt).
    Status DepositSentinelRewards(const Address& contract, const BigInt& sentinelShare,
                                  const BigInt& totalFees, std::int64_t blockHeight);
    Status DepositValidatorRewards(const Address& contract, const Address& validator,
                                   std::uint64_t unlockAt, const BigInt& amount);

    /// Returns the new state root; on failure the block stays open (DiscardBlock drops it).
    /// `alongside`, work of the caller's that must not call into this executor, runs during the
    /// state commit, beside its own work on the side thread.
    Result<Hash> CommitBlock(const std::function<void()>& alongside = {});
    /// Drops the block in progress, if any: its state changes are forgotten and the next
    /// BeginBlock builds on the last committed state again.
    void DiscardBlock();
    /// Whether a block has begun and is neither committed nor discarded.
    bool blockOpen() const;

    /// Read-only call against the last committed state; gas 0 means 15 000 000.
    std::expected<Bytes, CallError> StaticCall(const Address& from, const Address& to,
                                               BytesView data, std::uint64_t gas = 0) const;

    StateSnapshot stateSnapshot() const;

    /// Gas limit of the next block: every block keeps its parent's, so it is the last committed
    /// header's (the genesis's until the first commit).
    std::uint64_t NextBlockGasLimit() const;

    /// Whether the state at `root` is held: one of the last StateRootsKept committed roots (or
    /// the empty state). Readers answer "historical state not available" for any other root.
    bool HasStateRoot(const Hash& root) const;
    /// State root of the genesis block (readable while HasStateRoot says so).
    Hash GenesisStateRoot() const;
    StateStoreStats stateStoreStats() const;
    /// Frees every node already doomed, on the calling thread; for tests and shutdown.
    void CollectState();

    const core::ChainConfig& chainConfig() const;

    /// Header of the open block (null between blocks). Block finalization writes its extra data
    /// before CommitBlock and reads it afterwards; the object stays valid until the next
    /// BeginBlock.
    core::Header* hdr() const;

    struct Impl;

private:
    explicit EmbeddedExec(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::exec
