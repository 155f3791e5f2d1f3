#pragma once

// Per-account cache of a StateDB and its undo journal. Private to the state library.

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <memory>
#include <optional>

#include "orvex/state/state_db.hpp"
#include "orvex/trie/trie.hpp"

namespace orvex::state::detail {

using StorageMap = boost::unordered_flat_map<uint256, uint256, std::hash<uint256>>;

/// An account as this StateDB sees it. One object per address; creating an account over an
/// existing one replaces the object (the old one waits in the journal for a revert), which is
/// what keeps the old storage from showing through.
struct Object {
    Address addr;
    Hash addrHash;  // the account trie key
    Account data;   // storageRoot as of the last trie update
    bool exists = false;
    /// Storage starts empty (created or destroyed in this block): the storage trie at the old
    /// root must not be read.
    bool fresh = false;
    bool selfDestructed = false;
    bool codeDirty = false;
    bool queuedForCommit = false;
    std::shared_ptr<const Bytes> code;  // loaded on demand
    StorageMap origin;   // values in the storage trie (a read cache)
    StorageMap pending;  // written by finalised transactions of the block, not in the trie yet
    StorageMap dirty;    // written by the current transaction
    /// Storage trie keys of the slots read from the trie or written to it: a slot is mostly
    /// read before it is written, and a commit would hash its key again.
    boost::unordered_flat_map<uint256, Hash, std::hash<uint256>> slotHashes;
    std::optional<trie::Trie> storage;

    bool empty() const {
        return data.nonce == 0 && data.balance.isZero() && data.codeHash == kEmptyCodeHash;
    }
};

struct SlotKey {
    Address addr;
    uint256 key;
    friend bool operator==(const SlotKey&, const SlotKey&) = default;
};
struct SlotKeyHash {
    std::size_t operator()(const SlotKey& k) const noexcept {
        return std::hash<uint256>{}(k.key) ^ (FixedBytesHasher{}(k.addr) * 0x9E3779B97F4A7C15ULL);
    }
};

enum class Op : std::uint8_t {
    Create,
    Balance,
    Nonce,
    Code,
    Storage,
    SelfDestruct,
    Touch,
    AccessAddress,
    AccessSlot,
    Log,
};

/// One undo record. A fat struct rather than a variant: the journal is a vector reused across
/// transactions, so entries cost no allocation beyond what they carry.
struct Entry {
    Op op;
    bool flag = false;  // Storage: a dirty value existed; SelfDestruct, Code: the old flag
    Address addr;
    uint256 key;
    uint256 prev;  // old balance / nonce / storage value
    Hash prevHash;
    std::shared_ptr<const Bytes> prevCode;
    std::unique_ptr<Object> prevObject;

    /// Whether the entry counts as a change to (a touch of) `addr`.
    bool dirties() const {
        return op != Op::AccessAddress && op != Op::AccessSlot && op != Op::Log;
    }
};

}  // namespace orvex::state::detail
