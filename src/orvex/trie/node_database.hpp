#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "orvex/common/bytes.hpp"
#include "orvex/trie/slab_pool.hpp"

namespace orvex::trie {

/// Nodes written by one commit, encoded back to back in one buffer.
class NodeBatch {
public:
    struct Entry {
        Hash hash;
        std::size_t offset;
        std::size_t size;
        /// A node of an account trie: its leaves hold [nonce, balance, storageRoot, codeHash].
        bool account = false;
    };

    void add(const Hash& hash, BytesView encoded, bool account = false) {
        entries_.push_back({hash, data_.size(), encoded.size(), account});
        data_.insert(data_.end(), encoded.begin(), encoded.end());
    }
    /// Code written with this commit: the store keeps it until the account leaves naming it
    /// are counted (see NodeDatabase::CodeRefs).
    void holdCode(const Hash& codeHash) { codes_.push_back(codeHash); }
    const std::vector<Hash>& codes() const { return codes_; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty() && codes_.empty(); }
    void clear() {
        entries_.clear();
        data_.clear();
        codes_.clear();
    }
    const std::vector<Entry>& entries() const { return entries_; }
    BytesView encoded(const Entry& e) const { return {data_.data() + e.offset, e.size}; }

    /// Moves `other`'s nodes and code after this batch's, as if they had been added here.
    void append(NodeBatch&& other) {
        const std::size_t base = data_.size();
        for (Entry e : other.entries_) {
            e.offset += base;
            entries_.push_back(e);
        }
        data_.insert(data_.end(), other.data_.begin(), other.data_.end());
        codes_.insert(codes_.end(), other.codes_.begin(), other.codes_.end());
        other.clear();
    }

    /// For the trie's commit, which encodes straight into the buffer.
    Bytes& buffer() { return data_; }
    std::vector<Entry>& entryList() { return entries_; }

private:
    std::vector<Entry> entries_;
    Bytes data_;
    std::vector<Hash> codes_;
};

/// Hash-keyed store of encoded trie nodes, shared by every trie of a chain.
///
/// Every node counts the references to it: one from each stored node that names it by hash (an
/// account leaf also names its storage root) plus one per `retain`. A store whose roots are
/// never released keeps every node, so any root once committed stays readable. Once `release`
/// drops a node to zero references it is doomed: `collect` frees it and releases its children in
/// turn, a bounded amount of work per call so that the caller chooses when it is done.
///
/// Adding a batch only stores its nodes: counting the references the new nodes make is left to
/// `collect` as well, which counts everything added before it frees anything, so that the
/// block-building thread pays nothing for the bookkeeping.
///
/// Thread-safety: many readers may look nodes up, retain and release roots while one writer adds
/// batches; adding and collecting exclude each other. A view returned by `find` stays valid as
/// long as some retained root reaches the node. The map is sharded so that a writer blocks only
/// the readers of the shard it is changing at that moment.
class NodeDatabase {
public:
    /// Told of every change in the number of counted account leaves naming a code hash (never
    /// the empty code's), and of the end of a batch's hold on the code it wrote (-1 per
    /// `NodeBatch::holdCode`), from the collecting thread.
    using CodeRefs = std::function<void(const Hash& codeHash, int delta)>;

    NodeDatabase();
    ~NodeDatabase();
    NodeDatabase(const NodeDatabase&) = delete;
    NodeDatabase& operator=(const NodeDatabase&) = delete;

    /// Set before the first node is added.
    void setCodeRefs(CodeRefs hook) { codeRefs_ = std::move(hook); }

    /// Encoded node by hash; the view stays valid while a retained root reaches the node.
    std::optional<BytesView> find(const Hash& hash) const;
    /// Whether the node is stored; a doomed node still is until `collect` frees it.
    bool contains(const Hash& hash) const;
    /// A copy of the node, null when unknown.
    std::shared_ptr<const Bytes> get(const Hash& hash) const;

    /// Adds a node; a node already present is kept (same hash, same content).
    void put(const Hash& hash, BytesView encoded);
    /// Adds every node of the batch, taking each shard's lock once.
    void putBatch(const NodeBatch& batch);

    /// Holds the node (a root) and so everything it reaches. False when the node is unknown or
    /// already doomed: its state may be gone in part, and it cannot be held again.
    bool retain(const Hash& root);
    /// Drops one hold taken by `retain`; at zero references the node is doomed.
    void release(const Hash& root);
    /// Counts the references of nodes added since the last call, then frees doomed nodes
    /// (releasing their children), up to `budget` nodes scanned or freed in all; returns how
    /// many. Less than `budget` means nothing is left to do.
    std::size_t collect(std::size_t budget);
    /// Doomed nodes queued and not freed yet (a node held again since still counts).
    std::size_t pending() const;
    /// Work `collect` has not done yet: added nodes not counted plus pending doomed nodes.
    std::size_t backlog() const {
        return pending() + uncounted_.load(std::memory_order_relaxed);
    }

    /// Nodes held.
    std::size_t size() const { return nodes_.load(std::memory_order_relaxed); }
    /// Bytes of node encodings held.
    std::size_t byteSize() const { return bytes_.load(std::memory_order_relaxed); }
    /// Nodes freed so far.
    std::uint64_t freed() const { return freed_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kShards = 64;

    /// A stored node's encoding, with its size, kind and slab in front.
    struct Slot {
        static constexpr std::uint32_t kAccount = 1u << 31;
        std::uint32_t sizeAndKind = 0;  // size, plus kAccount for an account trie's node
        std::uint32_t slab = 0;         // where the pool took it from

        std::uint32_t size() const { return sizeAndKind & ~kAccount; }
        bool account() const { return (sizeAndKind & kAccount) != 0; }
        const std::uint8_t* bytes() const {
            return reinterpret_cast<const std::uint8_t*>(this + 1);
        }
        std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
        BytesView view() const { return {bytes(), size()}; }
    };
    static_assert(sizeof(Slot) == 8);

    /// The map's value: the count sits beside the key so that counting touches one cache line.
    /// Moved only while the shard is locked for writing.
    struct Ref {
        static constexpr std::uint32_t kDoomed = 1u << 31;
        Slot* slot = nullptr;
        std::atomic<std::uint32_t> refs{0};  // count, plus kDoomed once it fell to zero

        Ref() = default;
        Ref(Ref&& o) noexcept : slot(o.slot), refs(o.refs.load(std::memory_order_relaxed)) {}
        Ref& operator=(Ref&& o) noexcept {
            slot = o.slot;
            refs.store(o.refs.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };

    struct HashEq {
        bool operator()(const Hash& a, const Hash& b) const noexcept {
            std::uint64_t x[4];
            std::uint64_t y[4];
            std::memcpy(x, a.data(), 32);
            std::memcpy(y, b.data(), 32);
            return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
        }
    };

    struct Shard {
        mutable std::shared_mutex mu;
        boost::unordered_flat_map<Hash, Ref, FixedBytesHasher, HashEq> map;
    };
    static std::size_t shardIndex(const Hash& h) { return h[31] % kShards; }
    /// The entry of `hash` without the shard lock: only for the writer side, which is the only
    /// one changing the maps.
    Ref* lookupExclusive(const Hash& hash);

    /// Under writeMu_, like every use of the pool.
    /// A slot for an encoding of `size` bytes, not yet copied in.
    Slot* newSlot(std::size_t size, bool account);
    void freeSlot(Slot* slot);

    /// Batches from this many nodes up (a block's) are stored on both threads.
    static constexpr std::size_t kParallelBatch = 1024;
    /// What storing part of a batch did: the new nodes, their bytes, and the entries whose
    /// node was stored already (their slot, taken ahead, goes back to the pool).
    struct Placed {
        std::vector<Slot*> added;
        std::size_t bytes = 0;
        std::vector<std::uint32_t> unused;
    };
    /// Stores the entries of shards [from, to) of a batch bucketed by shard (`order`, with
    /// `start` the first of each shard's), into `slots` (by position in `order`) when given,
    /// else into slots taken from the pool here.
    void placeShards(const NodeBatch& batch, std::span<const std::uint32_t> order,
                     const std::array<std::uint32_t, kShards + 1>& start, std::size_t from,
                     std::size_t to, Slot* const* slots, Placed& placed);
    /// Counts what placeShards stored, and returns the slots it did not use.
    void finishPut(const Placed& placed, Slot* const* slots);
    /// One more reference from a new node; revives a doomed node.
    void addRef(const Hash& hash);
    /// One reference fewer; at zero the node is doomed and queued.
    static void dropRef(Ref& ref, const Hash& hash, std::vector<Hash>& doomed);
    /// References a node makes: hashes of its children (the storage root of an account leaf)
    /// and, for an account leaf, its code hash.
    void scanRefs(const Slot* slot, std::vector<Hash>& children, Hash* code, bool& hasCode) const;
    /// Frees the node if it is still doomed; false when it was freed already or held again.
    bool freeNode(const Hash& hash);
    /// Counts the references of added nodes, one node per unit of `budget`; false when it ran
    /// out of budget first.
    bool countAdded(std::size_t& done, std::size_t budget);

    std::array<Shard, kShards> shards_;
    detail::SlabPool pool_;
    std::atomic<std::size_t> nodes_{0};
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::uint64_t> freed_{0};
    std::atomic<std::size_t> pending_{0};  // entries in doomed_ and work_
    std::atomic<std::size_t> uncounted_{0};  // entries of added_ not counted yet
    CodeRefs codeRefs_;

    mutable std::mutex writeMu_;  // one writer: adding or collecting
    std::vector<Slot*> added_;        // references not counted yet
    std::size_t addedDone_ = 0;       // prefix of added_ counted
    std::vector<Hash> codeHolds_;     // batches' holds on their code, to drop once counted
    std::vector<Hash> work_;  // doomed, waiting for collect (writer side)
    std::vector<Hash> refs_;  // reused by collect
    mutable std::mutex doomedMu_;
    std::vector<Hash> doomed_;  // doomed by readers' releases
};

}  // namespace orvex::trie
