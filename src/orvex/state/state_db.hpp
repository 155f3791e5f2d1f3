#pragma once

// World state: accounts, code and storage over the Merkle-Patricia trie.
//
// API CONTRACT: the EVM host (evm/state_host*), the state transition and the executor are
// written against these declarations; extend, never rename. Implementation notes for the owner:
// - `Database` is shared by the block-building thread and by readers: its node store keeps every
//   node reachable from a held root (a root nobody releases stays readable) and must allow
//   concurrent readers while a commit adds nodes. A StateDB holds the root it was opened at (or
//   last committed) for its whole life, so a reader's view never loses a node; code stays while
//   a stored account leaf names it.
// - `StateDB` is single-threaded: one per open block, or one per reader opened at a root.
// - Snapshots/reverts cover every mutation (balances, nonces, code, storage, account creation,
//   self-destructs, touches, access lists, logs).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/trie/node_database.hpp"

namespace orvex::state {

/// Keccak-256 of empty code, and the root of an empty trie.
extern const Hash kEmptyCodeHash;  // c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470
extern const Hash kEmptyRoot;      // 56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421

struct Account {
    std::uint64_t nonce = 0;
    uint256 balance;
    Hash storageRoot;  // kEmptyRoot for no storage
    Hash codeHash;     // kEmptyCodeHash for no code
};

/// A log as emitted by the EVM, with where it was emitted.
struct Log {
    Address address;
    std::vector<Hash> topics;
    Bytes data;
    std::uint64_t blockNumber = 0;
    Hash txHash;
    std::uint32_t txIndex = 0;
    std::uint32_t index = 0;  // position in the block
};

/// Shared, thread-safe store of trie nodes (by hash) and contract code (by code hash).
class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /// Code by hash; null when unknown. Empty code hash gives empty code.
    std::shared_ptr<const Bytes> code(const Hash& codeHash) const;
    /// Stores code, counted as held once more (a commit drops its count through the node
    /// store, see NodeBatch::holdCode); code put by hand stays.
    void putCode(const Hash& codeHash, std::shared_ptr<const Bytes> code);

    /// Encoded trie node by hash (nodes of 32 bytes or more are stored by their Keccak-256).
    std::shared_ptr<const Bytes> node(const Hash& hash) const;

    /// The trie node store underneath (shared with readers).
    trie::NodeDatabase& nodes();
    const trie::NodeDatabase& nodes() const;
    /// Number of contract codes stored.
    std::size_t codeCount() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

/// RLP of an account record: [nonce, balance, storageRoot, codeHash].
Bytes encodeAccount(const Account& a);
void appendAccount(Bytes& out, const Account& a);
Result<Account> decodeAccount(BytesView rlp);

/// Mutable, journaled view of the world state at a root.
class StateDB {
public:
    /// Opens the state at `root` (kEmptyRoot or the zero hash for an empty state). Fails when the
    /// root node is unknown.
    static Result<std::unique_ptr<StateDB>> open(std::shared_ptr<Database> db, const Hash& root);
    ~StateDB();

    // Reads.
    bool exists(const Address& addr);
    /// EIP-161 empty: nonce 0, balance 0 and no code.
    bool isEmpty(const Address& addr);
    uint256 getBalance(const Address& addr);
    std::uint64_t getNonce(const Address& addr);
    /// kEmptyCodeHash for an existing account without code; the zero hash when it does not exist.
    Hash getCodeHash(const Address& addr);
    /// Never null; empty for none.
    std::shared_ptr<const Bytes> getCode(const Address& addr);
    std::size_t getCodeSize(const Address& addr);
    uint256 getState(const Address& addr, const uint256& key);
    /// Value at the start of the current transaction (before any write in it).
    uint256 getCommittedState(const Address& addr, const uint256& key);
    /// The whole account record as it stands now (storage root as of the last commit).
    std::optional<Account> getAccount(const Address& addr);

    // Writes (all journaled). Balance and nonce writes create the account when missing and
    // touch it (EIP-161).
    /// Creates a fresh account at `addr`, keeping any balance it already had (CREATE onto a
    /// pre-funded address); old storage and code are discarded.
    void createAccount(const Address& addr);
    void addBalance(const Address& addr, const uint256& amount);
    void subBalance(const Address& addr, const uint256& amount);
    void setBalance(const Address& addr, const uint256& amount);
    void setNonce(const Address& addr, std::uint64_t nonce);
    void setCode(const Address& addr, Bytes code);
    void setState(const Address& addr, const uint256& key, const uint256& value);
    /// Marks the account destroyed at the end of the transaction and zeroes its balance.
    void selfDestruct(const Address& addr);
    bool hasSelfDestructed(const Address& addr);
    /// Touch without change (a zero-value transfer), for EIP-161 deletion.
    void touch(const Address& addr);

    // EIP-2929/2930 access lists; cleared by `prepareAccessList` at the start of each transaction.
    void prepareAccessList(const Address& sender, const Address* dest, const Address& coinbase,
                           std::span<const Address> precompiles);
    bool addressInAccessList(const Address& addr) const;
    bool slotInAccessList(const Address& addr, const uint256& key) const;
    /// Return true when the entry was newly added.
    bool addAddressToAccessList(const Address& addr);
    bool addSlotToAccessList(const Address& addr, const uint256& key);

    // Logs of the current transaction, attributed to the transaction context.
    void setTxContext(const Hash& txHash, std::uint32_t txIndex);
    void addLog(const Address& addr, std::span<const Hash> topics, BytesView data);
    /// Logs emitted by the transaction with the given hash (in emission order).
    std::vector<Log> getLogs(const Hash& txHash, std::uint64_t blockNumber) const;
    /// Every log of the current transaction so far.
    const std::vector<Log>& txLogs() const;
    /// The logs of the finalised current transaction, moved out (getLogs no longer finds
    /// them) and stamped with `blockNumber`: the receipt takes them without a copy.
    std::vector<Log> takeTxLogs(std::uint64_t blockNumber);

    // Snapshots.
    int snapshot();
    void revertToSnapshot(int id);

    /// End of a transaction: destroys self-destructed accounts, deletes touched empty accounts
    /// when `deleteEmptyObjects`, makes the current storage the new "committed" baseline, clears
    /// the journal.
    void finalise(bool deleteEmptyObjects);
    /// Root of the state as it stands (finalises first).
    Hash intermediateRoot(bool deleteEmptyObjects);
    /// Writes the dirty trie nodes and code into the Database and returns the new root. The
    /// StateDB stays usable at the new root. `alongside`, work of the caller's that must not
    /// touch this StateDB, runs on this thread while the commit keeps the side thread busy (or
    /// on the side thread when the commit has nothing to give it); it runs even when the commit
    /// fails.
    Result<Hash> commit(bool deleteEmptyObjects, const std::function<void()>& alongside = {});
    /// Readies a StateDB whose last change was a successful `commit` for the next block at the
    /// committed root. What it loaded stays (accounts, the storage they read, the decoded trie
    /// nodes), sparing the next block reading and decoding it from the store again; the
    /// block's logs and transaction context go. False, and nothing changes, when it cannot go
    /// on: a read failed, changes are not committed, or more than `maxLoaded` accounts and
    /// slots are loaded (a cache kept from block to block must not grow without end).
    bool carryOver(std::size_t maxLoaded);

    /// Account proof and storage proofs (encoded trie nodes from the root down) at the last
    /// committed root, for eth_getProof.
    std::vector<Bytes> accountProof(const Address& addr);
    std::vector<Bytes> storageProof(const Address& addr, const uint256& key);

    /// Root of the last commit (or the root opened at).
    Hash committedRoot() const;
    /// First failure met while reading the node store (a node missing under a known root);
    /// reads that met it answered as if the data were absent, and `commit` refuses to run.
    const std::optional<Error>& error() const;

    struct Impl;

private:
    explicit StateDB(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::state
