#include "orvex/trie/node_database.hpp"

#include <cstring>
#include <new>

#include "orvex/common/side_worker.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/trie/trie.hpp"

namespace orvex::trie {

namespace {

/// One RLP item located in [p, end): nodes come from our own encoder but `put` also takes
/// nodes from outside (proofs), so every length is checked.
struct RawItem {
    const std::uint8_t* payload = nullptr;
    std::size_t len = 0;
    bool list = false;
    const std::uint8_t* next = nullptr;
};

bool readRaw(const std::uint8_t* p, const std::uint8_t* end, RawItem& it) {
    if (p >= end)
        return false;
    const std::uint8_t b = *p;
    std::size_t hdr = 1;
    std::size_t len = 0;
    it.list = b >= 0xc0;
    if (b < 0x80) {
        hdr = 0;
        len = 1;
    } else if (b <= 0xb7) {
        len = b - 0x80u;
    } else if (b < 0xc0 || b > 0xf7) {
        const std::size_t ll = b < 0xc0 ? b - 0xb7u : b - 0xf7u;
        if (ll > 4 || static_cast<std::size_t>(end - p) < 1 + ll)
            return false;
        for (std::size_t i = 0; i < ll; ++i)
            len = (len << 8) | p[1 + i];
        hdr = 1 + ll;
    } else {
        len = b - 0xc0u;
    }
    if (static_cast<std::size_t>(end - p) - hdr < len)
        return false;
    it.payload = p + hdr;
    it.len = len;
    it.next = p + hdr + len;
    return true;
}

Hash hashAt(const std::uint8_t* p) {
    Hash h;
    std::memcpy(h.data(), p, 32);
    return h;
}

}  // namespace

NodeDatabase::NodeDatabase() = default;

NodeDatabase::~NodeDatabase() {
    // Slabs die with the pool; blocks from the heap are freed one by one.
    for (auto& s : shards_)
        for (auto& [hash, ref] : s.map)
            if (ref.slot->slab == detail::SlabPool::kHeap)
                freeSlot(ref.slot);
}

NodeDatabase::Slot* NodeDatabase::newSlot(std::size_t n, bool account) {
    std::uint32_t slab;
    Slot* slot = new (pool_.allocate(sizeof(Slot) + n, slab)) Slot;
    slot->sizeAndKind = static_cast<std::uint32_t>(n) | (account ? Slot::kAccount : 0u);
    slot->slab = slab;
    return slot;
}

void NodeDatabase::freeSlot(Slot* slot) {
    const std::size_t size = sizeof(Slot) + slot->size();
    const std::uint32_t slab = slot->slab;
    slot->~Slot();
    pool_.deallocate(slot, size, slab);
}

NodeDatabase::Ref* NodeDatabase::lookupExclusive(const Hash& hash) {
    Shard& s = shards_[shardIndex(hash)];
    auto it = s.map.find(hash);
    return it == s.map.end() ? nullptr : &it->second;
}

std::optional<BytesView> NodeDatabase::find(const Hash& hash) const {
    const Shard& s = shards_[shardIndex(hash)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(hash);
    if (it == s.map.end())
        return std::nullopt;
    return it->second.slot->view();
}

bool NodeDatabase::contains(const Hash& hash) const {
    const Shard& s = shards_[shardIndex(hash)];
    std::shared_lock lock(s.mu);
    return s.map.contains(hash);
}

std::shared_ptr<const Bytes> NodeDatabase::get(const Hash& hash) const {
    auto v = find(hash);
    if (!v)
        return nullptr;
    return std::make_shared<const Bytes>(v->begin(), v->end());
}

void NodeDatabase::scanRefs(const Slot* slot, std::vector<Hash>& children, Hash* code,
                            bool& hasCode) const {
    hasCode = false;
    const std::uint8_t* p = slot->bytes();
    const std::uint8_t* end = p + slot->size();
    RawItem node;
    if (!readRaw(p, end, node) || !node.list)
        return;
    // One pass over the items: a branch's hashes are taken on the way (most nodes collected
    // are branches), and dropped again when the node turns out to be a short one.
    const std::size_t first = children.size();
    const std::uint8_t* const itemsEnd = node.payload + node.len;
    RawItem items[2];
    RawItem it;
    std::size_t n = 0;
    for (const std::uint8_t* q = node.payload; q < itemsEnd; q = it.next, ++n) {
        if (n == 17 || !readRaw(q, itemsEnd, it)) {
            children.resize(first);
            return;
        }
        if (n < 2)
            items[n] = it;
        // Embedded children are shorter than a hash, so they name no node themselves.
        if (n < 16 && !it.list && it.len == 32)
            children.push_back(hashAt(it.payload));
    }
    if (n == 17)
        return;
    children.resize(first);
    if (n != 2 || items[0].list || items[0].len == 0)
        return;
    const bool leaf = (items[0].payload[0] & 0x20) != 0;
    if (!leaf) {
        if (!items[1].list && items[1].len == 32)
            children.push_back(hashAt(items[1].payload));
        return;
    }
    if (!slot->account() || items[1].list)
        return;
    // [nonce, balance, storageRoot, codeHash]
    RawItem acct;
    const std::uint8_t* vEnd = items[1].payload + items[1].len;
    if (!readRaw(items[1].payload, vEnd, acct) || !acct.list)
        return;
    std::array<RawItem, 4> f;
    const std::uint8_t* q = acct.payload;
    for (auto& field : f) {
        if (!readRaw(q, acct.payload + acct.len, field) || field.list)
            return;
        q = field.next;
    }
    if (f[2].len == 32) {
        const Hash root = hashAt(f[2].payload);
        if (root != kEmptyTrieRoot)
            children.push_back(root);
    }
    if (f[3].len == 32 && code != nullptr) {
        *code = hashAt(f[3].payload);
        hasCode = *code != crypto::kEmptyKeccak;
    }
}

void NodeDatabase::addRef(const Hash& hash) {
    Ref* ref = lookupExclusive(hash);
    if (ref == nullptr)
        return;  // only a node from outside (a proof) can name a node the store lacks
    std::uint32_t v = ref->refs.load(std::memory_order_relaxed);
    while (!ref->refs.compare_exchange_weak(v, (v & ~Ref::kDoomed) + 1,
                                            std::memory_order_relaxed)) {
    }
}

void NodeDatabase::dropRef(Ref& ref, const Hash& hash, std::vector<Hash>& doomed) {
    const std::uint32_t prev = ref.refs.fetch_sub(1, std::memory_order_acq_rel);
    if (prev != 1)
        return;
    // Whoever marks the node doomed queues it; a retain in between keeps it alive instead.
    std::uint32_t zero = 0;
    if (ref.refs.compare_exchange_strong(zero, Ref::kDoomed, std::memory_order_acq_rel))
        doomed.push_back(hash);
}

void NodeDatabase::put(const Hash& hash, BytesView encoded) {
    NodeBatch one;
    one.add(hash, encoded);
    putBatch(one);
}

void NodeDatabase::putBatch(const NodeBatch& batch) {
    if (batch.empty())
        return;
    std::lock_guard writer(writeMu_);
    // Bucket the batch by shard first so each shard's write lock is taken once and held only
    // for its own inserts.
    const auto& entries = batch.entries();
    std::array<std::uint32_t, kShards + 1> start{};
    for (const auto& e : entries)
        ++start[shardIndex(e.hash) + 1];
    for (std::size_t i = 1; i <= kShards; ++i)
        start[i] += start[i - 1];
    std::vector<std::uint32_t> order(entries.size());
    auto fill = start;
    for (std::uint32_t i = 0; i < entries.size(); ++i)
        order[fill[shardIndex(entries[i].hash)]++] = i;

    // The batch holds its code until the leaves naming it are counted.
    codeHolds_.insert(codeHolds_.end(), batch.codes().begin(), batch.codes().end());
    if (entries.size() < kParallelBatch) {
        Placed placed;
        placeShards(batch, order, start, 0, kShards, nullptr, placed);
        finishPut(placed, nullptr);
        return;
    }
    // A block's batch: the slots come from the pool here (it serves one thread), and the two
    // halves of the shards are filled on both threads, each taking its own shards' locks.
    std::vector<Slot*> slots(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& e = entries[order[k]];
        slots[k] = newSlot(e.size, e.account);
    }
    std::size_t split = 1;
    while (split < kShards && start[split] < entries.size() / 2)
        ++split;
    Placed beside;
    Placed here;
    runBeside([&] { placeShards(batch, order, start, 0, split, slots.data(), beside); },
              [&] { placeShards(batch, order, start, split, kShards, slots.data(), here); });
    finishPut(beside, slots.data());
    finishPut(here, slots.data());
}

void NodeDatabase::placeShards(const NodeBatch& batch, std::span<const std::uint32_t> order,
                               const std::array<std::uint32_t, kShards + 1>& start,
                               std::size_t from, std::size_t to, Slot* const* slots,
                               Placed& placed) {
    const auto& entries = batch.entries();
    for (std::size_t sh = from; sh < to; ++sh) {
        if (start[sh] == start[sh + 1])
            continue;
        Shard& s = shards_[sh];
        std::unique_lock lock(s.mu);
        // Room for the whole batch and as much again: a table kept near its load limit while
        // old nodes leave and new ones come rehashes in full every few blocks.
        const std::size_t want = s.map.size() + (start[sh + 1] - start[sh]);
        if (want > s.map.max_load())
            s.map.reserve(2 * want);
        for (std::uint32_t k = start[sh]; k < start[sh + 1]; ++k) {
            const auto& e = entries[order[k]];
            // A node already stored keeps the references it made when it was added; only new
            // nodes count theirs.
            auto [it, added] = s.map.try_emplace(e.hash);
            if (!added) {
                if (slots != nullptr)
                    placed.unused.push_back(k);
                continue;
            }
            Slot* slot = slots != nullptr ? slots[k] : newSlot(e.size, e.account);
            if (e.size != 0)
                std::memcpy(slot->bytes(), batch.encoded(e).data(), e.size);
            it->second.slot = slot;
            placed.added.push_back(slot);
            placed.bytes += slot->size();
        }
    }
}

void NodeDatabase::finishPut(const Placed& placed, Slot* const* slots) {
    for (const std::uint32_t k : placed.unused)
        freeSlot(slots[k]);
    added_.insert(added_.end(), placed.added.begin(), placed.added.end());
    nodes_.fetch_add(placed.added.size(), std::memory_order_relaxed);
    bytes_.fetch_add(placed.bytes, std::memory_order_relaxed);
    uncounted_.store(added_.size() - addedDone_, std::memory_order_relaxed);
}

bool NodeDatabase::countAdded(std::size_t& done, std::size_t budget) {
    // Nothing added since is freed before its references are counted: a doomed node only
    // frees once every earlier addition is counted, so no child can fall to zero while a new
    // parent's reference to it is still uncounted.
    Hash code;
    bool hasCode = false;
    while (addedDone_ < added_.size()) {
        if (done >= budget) {
            uncounted_.store(added_.size() - addedDone_, std::memory_order_relaxed);
            return false;
        }
        refs_.clear();
        scanRefs(added_[addedDone_++], refs_, &code, hasCode);
        for (const Hash& h : refs_)
            addRef(h);
        if (hasCode && codeRefs_)
            codeRefs_(code, +1);
        ++done;
    }
    added_.clear();
    addedDone_ = 0;
    uncounted_.store(0, std::memory_order_relaxed);
    // The batches' own holds go only now that the leaves naming their code are counted.
    if (codeRefs_)
        for (const Hash& h : codeHolds_)
            codeRefs_(h, -1);
    codeHolds_.clear();
    return true;
}

bool NodeDatabase::retain(const Hash& root) {
    Shard& s = shards_[shardIndex(root)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(root);
    if (it == s.map.end())
        return false;
    // A doomed node is still whole (its children go only when it is freed, which needs this
    // shard's write lock), so holding it again is safe.
    std::atomic<std::uint32_t>& refs = it->second.refs;
    std::uint32_t v = refs.load(std::memory_order_relaxed);
    while (!refs.compare_exchange_weak(v, (v & ~Ref::kDoomed) + 1, std::memory_order_acq_rel)) {
    }
    return true;
}

void NodeDatabase::release(const Hash& root) {
    std::vector<Hash> doomed;
    {
        Shard& s = shards_[shardIndex(root)];
        std::shared_lock lock(s.mu);
        auto it = s.map.find(root);
        if (it == s.map.end())
            return;
        dropRef(it->second, root, doomed);
    }
    if (!doomed.empty()) {
        std::lock_guard lock(doomedMu_);
        doomed_.insert(doomed_.end(), doomed.begin(), doomed.end());
        pending_.fetch_add(doomed.size(), std::memory_order_relaxed);
    }
}

bool NodeDatabase::freeNode(const Hash& hash) {
    Shard& s = shards_[shardIndex(hash)];
    auto it = s.map.find(hash);
    if (it == s.map.end() || it->second.refs.load(std::memory_order_acquire) != Ref::kDoomed)
        return false;  // freed through an earlier entry, or held again since
    Slot* slot = it->second.slot;
    {
        std::unique_lock lock(s.mu);
        // A reader may have retained it between the check and the lock.
        if (it->second.refs.load(std::memory_order_acquire) != Ref::kDoomed)
            return false;
        s.map.erase(it);
    }
    refs_.clear();
    Hash code;
    bool hasCode = false;
    scanRefs(slot, refs_, &code, hasCode);
    nodes_.fetch_sub(1, std::memory_order_relaxed);
    bytes_.fetch_sub(slot->size(), std::memory_order_relaxed);
    freed_.fetch_add(1, std::memory_order_relaxed);
    freeSlot(slot);
    const std::size_t queued = work_.size();
    for (const Hash& h : refs_)
        if (Ref* child = lookupExclusive(h))
            dropRef(*child, h, work_);
    pending_.fetch_add(work_.size() - queued, std::memory_order_relaxed);
    if (hasCode && codeRefs_)
        codeRefs_(code, -1);
    return true;
}

std::size_t NodeDatabase::collect(std::size_t budget) {
    std::lock_guard writer(writeMu_);
    std::size_t done = 0;
    if (!countAdded(done, budget))
        return done;
    while (done < budget) {
        if (work_.empty()) {
            std::lock_guard lock(doomedMu_);
            work_.swap(doomed_);
            if (work_.empty())
                break;
        }
        const Hash h = work_.back();
        work_.pop_back();
        pending_.fetch_sub(1, std::memory_order_relaxed);
        if (freeNode(h))
            ++done;
    }
    return done;
}

std::size_t NodeDatabase::pending() const {
    return pending_.load(std::memory_order_relaxed);
}

}  // namespace orvex::trie
