#pragma once

// Merkle-Patricia trie (hexary, as in the Ethereum state): nodes whose encoding is shorter
// than 32 bytes are embedded in their parent, longer ones are referenced by Keccak-256.

#include <optional>
#include <span>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/trie/hex_prefix.hpp"
#include "orvex/trie/node.hpp"
#include "orvex/trie/node_database.hpp"

namespace orvex::trie {

/// Hash from 64 hex digits, usable in constant initialisation.
consteval Hash hashFromHex(const char (&hex)[65]) {
    Hash h;
    for (std::size_t i = 0; i < 32; ++i) {
        auto digit = [](char c) {
            return c <= '9' ? c - '0' : c - 'a' + 10;
        };
        h[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    }
    return h;
}

/// Root of the empty trie: Keccak-256 of the RLP empty string (56e81f...b421).
extern const Hash kEmptyTrieRoot;

/// A mutable trie over an optional node database. Nodes are loaded from the database the first
/// time a lookup or update reaches them. Single-threaded; the database may be shared.
class Trie {
public:
    /// An empty trie. `db` may be null for a trie that never loads nodes.
    explicit Trie(const NodeDatabase* db = nullptr);
    /// The trie at `root` (kEmptyTrieRoot or the zero hash for empty). Fails when the root node
    /// is not in `db`.
    static Result<Trie> open(const NodeDatabase* db, const Hash& root);

    Trie(Trie&& other) noexcept;
    Trie& operator=(Trie&& other) noexcept;
    Trie(const Trie&) = delete;
    Trie& operator=(const Trie&) = delete;
    ~Trie();

    /// Value under `key`, or nothing. Fails only when a needed node is missing from the store.
    Result<std::optional<Bytes>> get(BytesView key);
    /// As `get`, without copying: the view stays valid until the trie is next modified.
    Result<std::optional<BytesView>> find(BytesView key);

    /// Sets `key` to `value`; an empty value removes the key.
    Status put(BytesView key, BytesView value);
    Status remove(BytesView key);

    bool empty() const { return root_ == nullptr; }

    /// Marks the nodes this trie commits as an account trie's, whose leaves name storage roots
    /// and code that the store must keep while they live.
    void setAccountTrie() { account_ = true; }

    /// Root hash; hashes only the nodes changed since the last call.
    Hash rootHash();
    /// Appends every node not yet in the store to `out` (embedded nodes travel inside their
    /// parent), marks them stored and returns the root hash. The caller writes the batch.
    Hash commit(NodeBatch& out);

    /// Proof for `key`: the encodings of the nodes on its path that are referenced by hash,
    /// from the root down. It proves the value when the key is present and the absence
    /// otherwise. Empty for an empty trie.
    Result<std::vector<Bytes>> prove(BytesView key);

private:
    using Node = detail::Node;
    using Path = std::span<const std::uint8_t>;

    Status resolve(Node*& slot);
    Result<bool> insertAt(Node*& slot, Path key, BytesView value);
    Result<bool> removeAt(Node*& slot, Path key);
    Status collapseBranch(Node*& slot);
    void computeRef(Node* n);
    void commitNode(Node* n, NodeBatch& out);
    /// commitNode for several subtrees at once (their nodes of one height hashed together).
    void commitNodes(std::span<Node* const> tops, NodeBatch& out);
    /// commitNode at the root, with the top's subtrees shared with the side thread.
    void commitTop(Node* n, NodeBatch& out);
    /// Changed nodes two levels below the top from which the commit hashes the top's subtrees
    /// on two threads: below that, the handover costs more than it saves.
    static constexpr std::size_t kParallelCommitNodes = 32;
    detail::LeafNode* newLeaf(Path path, BytesView value);

    const NodeDatabase* db_ = nullptr;
    bool account_ = false;
    detail::NodePool pool_;
    Node* root_ = nullptr;
    Nibbles key_;   // reused nibble buffer for the key being looked up
    Bytes enc_;     // reused encoding buffer
};

/// Checks `proof` against `root` for `key`: the proven value, nothing when the proof shows
/// the key absent, or an error when the proof is incomplete or malformed.
Result<std::optional<Bytes>> verifyProof(const Hash& root, BytesView key,
                                         std::span<const Bytes> proof);

/// A trie keyed by the Keccak-256 of the caller's key, as the account and storage tries are.
class SecureTrie {
public:
    explicit SecureTrie(const NodeDatabase* db = nullptr) : trie_(db) {}
    static Result<SecureTrie> open(const NodeDatabase* db, const Hash& root);

    Result<std::optional<Bytes>> get(BytesView key);
    Status put(BytesView key, BytesView value);
    Status remove(BytesView key);
    Hash rootHash() { return trie_.rootHash(); }
    Hash commit(NodeBatch& out) { return trie_.commit(out); }
    Result<std::vector<Bytes>> prove(BytesView key);

    /// The underlying trie, keyed by hashed keys.
    Trie& raw() { return trie_; }

private:
    explicit SecureTrie(Trie t) : trie_(std::move(t)) {}
    Trie trie_;
};

}  // namespace orvex::trie
