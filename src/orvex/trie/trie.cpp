/*
 * Keeps a Merkle Patricia trie as an in-memory tree of decoded leaves, extensions and branches,
 * and loads stored nodes only when needed. A child known only by hash is a Hash stub; resolve
 * swaps it for its decoded node the first time a lookup, insert, remove or proof reaches it. Edits
 * reshape the nodes in place and mark the changed ones dirty. rootHash encodes and hashes them
 * from the bottom up. commit also writes every changed node that is referenced by a full hash into
 * a NodeBatch, hashing one height at a time and sharing a large top branch with a side thread.
 * verifyProof replays a lookup over a temporary store that holds only the proof's nodes.
 * SecureTrie hashes each key with Keccak-256 before passing it to the plain trie.
 */
#include "orvex/trie/trie.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "orvex/common/hex.hpp"
#include "orvex/common/side_worker.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/trie/node_codec.hpp"

namespace orvex::trie {

using detail::BranchNode;
using detail::ExtensionNode;
using detail::HashNode;
using detail::Kind;
using detail::LeafNode;

namespace {


// Counts the matching leading nibbles, up to the length of the shorter span: [1,2,3] and [1,2,7,0]
// give 2.
std::size_t commonPrefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

bool startsWith(std::span<const std::uint8_t> key, const Nibbles& prefix) {
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Empty views compare equal before memcmp is reached, so a null data pointer of an empty view is
// never passed to it.
bool equalBytes(BytesView a, BytesView b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// This is the root that rootHash and commit report for a trie with no nodes; open accepts it, or
// an all-zero hash, without touching the store.
constinit const Hash kEmptyTrieRoot =
    hashFromHex("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");

Trie::Trie(const NodeDatabase* db) : db_(db) {}

// Any other root must already be in the store. It is held as a Hash stub, so nothing is decoded
// until a lookup reaches it.
Result<Trie> Trie::open(const NodeDatabase* db, const Hash& root) {
    Trie t(db);
    if (root == kEmptyTrieRoot || root.isZero())
        return t;
    if (db == nullptr || !db->contains(root))
        return fail("trie: missing root node " + toHex(root));
    auto* h = t.pool_.make<HashNode>();
    std::memcpy(h->ref, root.data(), 32);
    t.root_ = h;
    return t;
}

// The source's root_ is set to null, so its destructor has no tree to destroy.
Trie::Trie(Trie&& other) noexcept
    : db_(other.db_),
      account_(other.account_),
      pool_(std::move(other.pool_)),
      root_(std::exchange(other.root_, nullptr)),
      key_(std::move(other.key_)),
      enc_(std::move(other.enc_)) {}

Trie& Trie::operator=(Trie&& other) noexcept {
    if (this != &other) {
        // The current tree is destroyed through its own pool before that pool is replaced by
        // other's.
        pool_.destroyTree(root_);
        db_ = other.db_;
        account_ = other.account_;
        pool_ = std::move(other.pool_);
        root_ = std::exchange(other.root_, nullptr);
        key_ = std::move(other.key_);
        enc_ = std::move(other.enc_);
    }
    return *this;
}

Trie::~Trie() {
    pool_.destroyTree(root_);
}

// Replaces the stub in slot with its decoded node. On a missing node or a decode failure, slot
// keeps the stub and the tree is unchanged.
Status Trie::resolve(Node*& slot) {
    Node* stub = slot;
    Hash h;
    std::memcpy(h.data(), stub->ref, 32);
    std::optional<BytesView> enc;
    if (db_ != nullptr)
        enc = db_->find(h);
    if (!enc)
        return fail("trie: missing node " + toHex(h));
    auto decoded = detail::decodeNode(*enc, &h, pool_);
    if (!decoded)
        return std::unexpected(decoded.error());
    slot = *decoded;
    pool_.destroy(stub);
    return ok();
}

// key_ is a scratch member reused by each call, and key is narrowed as nibbles are used up. The
// returned view points into the node's own value, not into the store.
Result<std::optional<BytesView>> Trie::find(BytesView keyBytes) {
    key_.clear();
    appendNibbles(key_, keyBytes);
    Path key = key_;
    Node** slot = &root_;
    for (;;) {
        Node* n = *slot;
        if (n == nullptr)
            return std::nullopt;
        switch (n->kind) {
            case Kind::Hash:
                // After resolve the same slot holds the decoded node, so the loop looks at it
                // again without moving the key.
                if (auto st = resolve(*slot); !st)
                    return std::unexpected(st.error());
                continue;
            case Kind::Leaf: {
                auto* l = static_cast<LeafNode*>(n);
                if (key.size() == l->path.size() &&
                    std::equal(l->path.begin(), l->path.end(), key.begin()))
                    return BytesView{l->value};
                return std::nullopt;
            }
            case Kind::Extension: {
                auto* e = static_cast<ExtensionNode*>(n);
                if (!startsWith(key, e->path))
                    return std::nullopt;
                key = key.subspan(e->path.size());
                slot = &e->child;
                continue;
            }
            case Kind::Branch: {
                auto* br = static_cast<BranchNode*>(n);
                // A key that ends at a branch names the branch's own value; an empty value means
                // the key has no entry.
                if (key.empty()) {
                    if (br->value.empty())
                        return std::nullopt;
                    return BytesView{br->value};
                }
                slot = &br->children[key[0]];
                key = key.subspan(1);
                continue;
            }
        }
    }
}

Result<std::optional<Bytes>> Trie::get(BytesView key) {
    auto v = find(key);
    if (!v)
        return std::unexpected(v.error());
    if (!*v)
        return std::nullopt;
    return Bytes((*v)->begin(), (*v)->end());
}

LeafNode* Trie::newLeaf(Path path, BytesView value) {
    auto* l = pool_.make<LeafNode>();
    l->path.assign(path.begin(), path.end());
    l->value.assign(value.begin(), value.end());
    return l;
}

// An empty value is handled as removal, so put never stores an empty value.
Status Trie::put(BytesView keyBytes, BytesView value) {
    if (value.empty())
        return remove(keyBytes);
    key_.clear();
    appendNibbles(key_, keyBytes);
    auto r = insertAt(root_, key_, value);
    if (!r)
        return std::unexpected(r.error());
    return ok();
}

Status Trie::remove(BytesView keyBytes) {
    key_.clear();
    appendNibbles(key_, keyBytes);
    auto r = removeAt(root_, key_);
    if (!r)
        return std::unexpected(r.error());
    return ok();
}

// Returns whether anything changed. Callers mark their own node dirty only on true, so writing a
// value that is already there keeps every cached hash.
Result<bool> Trie::insertAt(Node*& slot, Path key, BytesView value) {
    Node* n = slot;
    if (n == nullptr) {
        slot = newLeaf(key, value);
        return true;
    }
    switch (n->kind) {
        case Kind::Hash:
            if (auto st = resolve(slot); !st)
                return std::unexpected(st.error());
            return insertAt(slot, key, value);

        case Kind::Leaf: {
            auto* l = static_cast<LeafNode*>(n);
            const std::size_t c = commonPrefix(l->path, key);
            // Both paths are used up: the key is this leaf's.
            if (c == l->path.size() && c == key.size()) {
                if (equalBytes(l->value, value))
                    return false;
                l->value.assign(value.begin(), value.end());
                l->markDirty();
                return true;
            }
            // Example: leaf path [1,2,3] and key [1,2,5,6] give c=2. The branch takes the old leaf
            // at nibble 3, now with path [], and a new leaf at nibble 5 with path [6]. An
            // extension [1,2] goes above the branch.
            auto* br = pool_.make<BranchNode>();
            // The old leaf's path is used up, so its value moves into the branch and the leaf is
            // dropped.
            if (c == l->path.size()) {
                br->value = std::move(l->value);
                pool_.destroy(l);
                l = nullptr;
            }
            // The new key is used up in the same way, so its value goes into the branch.
            if (c == key.size())
                br->value.assign(value.begin(), value.end());
            else
                br->children[key[c]] = newLeaf(key.subspan(c + 1), value);
            if (l != nullptr) {
                const std::uint8_t at = l->path[c];
                Nibbles prefix(l->path.begin(), l->path.begin() + static_cast<std::ptrdiff_t>(c));
                l->path.erase(l->path.begin(), l->path.begin() + static_cast<std::ptrdiff_t>(c + 1));
                l->markDirty();
                br->children[at] = l;
                if (c > 0) {
                    auto* e = pool_.make<ExtensionNode>();
                    e->path = std::move(prefix);
                    e->child = br;
                    slot = e;
                    return true;
                }
            } else if (c > 0) {
                auto* e = pool_.make<ExtensionNode>();
                e->path.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(c));
                e->child = br;
                slot = e;
                return true;
            }
            slot = br;
            return true;
        }

        case Kind::Extension: {
            auto* e = static_cast<ExtensionNode*>(n);
            const std::size_t c = commonPrefix(e->path, key);
            // The whole extension path matches: insertion goes below it, and the extension is
            // marked only if the subtree changed.
            if (c == e->path.size()) {
                auto r = insertAt(e->child, key.subspan(c), value);
                if (r && *r)
                    e->markDirty();
                return r;
            }
            // The key leaves the extension at nibble c: split it around a new branch.
            auto* br = pool_.make<BranchNode>();
            const std::uint8_t at = e->path[c];
            Nibbles prefix(e->path.begin(), e->path.begin() + static_cast<std::ptrdiff_t>(c));
            // With one nibble left after the split point, the branch takes the extension's child
            // directly. Otherwise the extension keeps the rest of its path below the branch: path
            // [1,2,3,4] with c=1 keeps [3,4] at nibble 2.
            if (c + 1 == e->path.size()) {
                br->children[at] = e->child;
                pool_.destroy(e);
            } else {
                e->path.erase(e->path.begin(), e->path.begin() + static_cast<std::ptrdiff_t>(c + 1));
                e->markDirty();
                br->children[at] = e;
            }
            if (c == key.size())
                br->value.assign(value.begin(), value.end());
            else
                br->children[key[c]] = newLeaf(key.subspan(c + 1), value);
            if (c > 0) {
                auto* top = pool_.make<ExtensionNode>();
                top->path = std::move(prefix);
                top->child = br;
                slot = top;
            } else {
                slot = br;
            }
            return true;
        }

        case Kind::Branch: {
            auto* br = static_cast<BranchNode*>(n);
            if (key.empty()) {
                if (equalBytes(br->value, value))
                    return false;
                br->value.assign(value.begin(), value.end());
                br->markDirty();
                return true;
            }
            // The first nibble picks the child slot; an empty slot gets a new leaf through the
            // null case.
            auto r = insertAt(br->children[key[0]], key.subspan(1), value);
            if (r && *r)
                br->markDirty();
            return r;
        }
    }
    return false;
}

// Returns whether a key was removed. Each branch on the way back up is collapsed if it is left
// with fewer than two entries, and an extension then merges with whatever replaced the branch.
Result<bool> Trie::removeAt(Node*& slot, Path key) {
    Node* n = slot;
    if (n == nullptr)
        return false;
    switch (n->kind) {
        case Kind::Hash:
            if (auto st = resolve(slot); !st)
                return std::unexpected(st.error());
            return removeAt(slot, key);

        case Kind::Leaf: {
            auto* l = static_cast<LeafNode*>(n);
            // Any other key ending here is absent, and nothing changes.
            if (key.size() != l->path.size() ||
                !std::equal(l->path.begin(), l->path.end(), key.begin()))
                return false;
            pool_.destroy(l);
            slot = nullptr;
            return true;
        }

        case Kind::Extension: {
            auto* e = static_cast<ExtensionNode*>(n);
            if (!startsWith(key, e->path))
                return false;
            auto r = removeAt(e->child, key.subspan(e->path.size()));
            if (!r || !*r)
                return r;
            Node* c = e->child;
            if (c == nullptr) {  // only in a malformed trie: a branch never empties at once
                pool_.destroy(e);
                slot = nullptr;
            } else if (c->kind == Kind::Leaf) {
                // The branch below collapsed into a leaf: absorb the extension's path.
                auto* l = static_cast<LeafNode*>(c);
                // Extension [4] over leaf [7,8] becomes leaf [4,7,8].
                l->path.insert(l->path.begin(), e->path.begin(), e->path.end());
                l->markDirty();
                pool_.destroy(e);
                slot = l;
            } else if (c->kind == Kind::Extension) {
                // Two extensions in a row become one with the joined path, and the lower node is
                // dropped.
                auto* ce = static_cast<ExtensionNode*>(c);
                e->path.insert(e->path.end(), ce->path.begin(), ce->path.end());
                e->child = ce->child;
                pool_.destroy(ce);
                e->markDirty();
            } else {
                // A branch is still below, so only the extension's hash changes.
                e->markDirty();
            }
            return true;
        }

        case Kind::Branch: {
            auto* br = static_cast<BranchNode*>(n);
            // A key that ends at this branch removes the branch's own value.
            if (key.empty()) {
                if (br->value.empty())
                    return false;
                br->value.clear();
            } else {
                auto r = removeAt(br->children[key[0]], key.subspan(1));
                if (!r || !*r)
                    return r;
            }
            // The branch is marked before collapseBranch may replace it, since it changed in both
            // cases.
            br->markDirty();
            if (auto st = collapseBranch(slot); !st)
                return std::unexpected(st.error());
            return true;
        }
    }
    return false;
}

/// A branch left with a single entry is replaced: a lone value becomes a leaf with an empty
/// path, a lone child absorbs the branch's nibble (a branch child gets an extension above it).
Status Trie::collapseBranch(Node*& slot) {
    auto* br = static_cast<BranchNode*>(slot);
    int only = -1;
    // The value counts as one entry beside the non-null children; only holds the last child index
    // seen, which is meaningful when count is 1.
    int count = br->value.empty() ? 0 : 1;
    for (int i = 0; i < 16; ++i) {
        if (br->children[static_cast<std::size_t>(i)] != nullptr) {
            only = i;
            ++count;
        }
    }
    if (count >= 2)
        return ok();
    if (count == 0) {
        pool_.destroy(br);
        slot = nullptr;
        return ok();
    }
    // Only the value is left, so it becomes a leaf with an empty path.
    if (only < 0) {
        auto* l = pool_.make<LeafNode>();
        l->value = std::move(br->value);
        pool_.destroy(br);
        slot = l;
        return ok();
    }
    // With child 5 alone, a leaf [2,3] becomes leaf [5,2,3], an extension [2] becomes [5,2], and a
    // branch gets a new extension [5] above it.
    const auto nib = static_cast<std::uint8_t>(only);
    Node*& childSlot = br->children[nib];
    // The child's kind decides the shape, so a child not loaded yet must be loaded now.
    if (childSlot->kind == Kind::Hash)
        if (auto st = resolve(childSlot); !st)
            return st;
    Node* c = childSlot;
    if (c->kind == Kind::Leaf) {
        auto* l = static_cast<LeafNode*>(c);
        l->path.insert(l->path.begin(), nib);
        l->markDirty();
        slot = l;
    } else if (c->kind == Kind::Extension) {
        auto* e = static_cast<ExtensionNode*>(c);
        e->path.insert(e->path.begin(), nib);
        e->markDirty();
        slot = e;
    } else {
        auto* e = pool_.make<ExtensionNode>();
        e->path.push_back(nib);
        e->child = c;
        slot = e;
    }
    pool_.destroy(br);
    return ok();
}

// Fills references from the bottom up and skips nodes whose hashValid is still set. An encoding
// under 32 bytes is itself the reference, embedded in the parent; a longer one is replaced by its
// Keccak-256 hash.
void Trie::computeRef(Node* n) {
    if (n->hashValid)
        return;
    if (n->kind == Kind::Extension) {
        computeRef(static_cast<ExtensionNode*>(n)->child);
    } else if (n->kind == Kind::Branch) {
        for (Node* c : static_cast<BranchNode*>(n)->children)
            if (c != nullptr)
                computeRef(c);
    }
    // Children are done, so the one scratch buffer is free for this node.
    enc_.clear();
    detail::encodeNode(n, enc_);
    if (enc_.size() < 32) {
        n->refLen = static_cast<std::uint8_t>(enc_.size());
        std::memcpy(n->ref, enc_.data(), enc_.size());
    } else {
        n->refLen = 32;
        crypto::keccak256(enc_.data(), enc_.size(), n->ref);
    }
    n->hashValid = true;
}

// A root is looked up by hash even when its encoding is short, so a short inline reference is
// hashed here.
Hash Trie::rootHash() {
    if (root_ == nullptr)
        return kEmptyTrieRoot;
    computeRef(root_);
    if (root_->refLen == 32) {
        Hash h;
        std::memcpy(h.data(), root_->ref, 32);
        return h;
    }
    return crypto::keccak256(root_->refView());
}

namespace {

/// Commits changed nodes one height at a time, lowest first: a node's changed children are
/// all lower, so its encoding can take their references, and the nodes of one height are
/// independent of each other and hashed as one batch (eight at a time where the processor has
/// the lanes). Each node is encoded once, straight into the batch.
///
/// Nodes are gathered in post-order and committed whenever a window's worth is gathered: the
/// gathered set is always whole subtrees, and a window's nodes stay in the caches while their
/// heights are walked (a whole large trie walked height by height would not).
class HeightCommit {
public:
    HeightCommit(NodeBatch& out, bool account) : out_(out), account_(account) {}

    /// Gathers the changed nodes under `n` (not stored); returns n's height among the nodes
    /// still gathered: 0 with no changed child left, else one above its highest.
    std::size_t gather(detail::Node* n) {
        std::size_t height = 0;
        if (n->kind == Kind::Extension) {
            detail::Node* c = static_cast<ExtensionNode*>(n)->child;
            // A stored child was committed earlier and adds no height.
            if (!c->stored) {
                const std::size_t h = gather(c);
                if (!c->stored)  // not committed by a window closed under it
                    height = h + 1;
            }
        } else if (n->kind == Kind::Branch) {
            auto& children = static_cast<BranchNode*>(n)->children;
            std::array<std::size_t, 16> heights{};
            for (std::size_t i = 0; i < 16; ++i)
                if (children[i] != nullptr && !children[i]->stored)
                    heights[i] = gather(children[i]) + 1;
            // A window closed while a later child was gathered committed the earlier ones.
            for (std::size_t i = 0; i < 16; ++i)
                if (heights[i] != 0 && !children[i]->stored)
                    height = std::max(height, heights[i]);
        }
        // The node joins its level after all its children were gathered, so each level holds only
        // nodes whose changed children sit lower.
        if (levels_.size() <= height)
            levels_.resize(height + 1);
        levels_[height].push_back(n);
        // A full window commits every gathered level, including nodes whose parents are still
        // being walked; this is why callers check stored again after gather returns.
        if (++gathered_ >= kWindow)
            flush();
        return height;
    }

    // Levels are committed from 0 upward, so each node's children have their references before the
    // node is encoded.
    void flush() {
        for (std::vector<detail::Node*>& level : levels_) {
            commitLevel(level);
            level.clear();
        }
        gathered_ = 0;
    }

private:
    static constexpr std::size_t kWindow = 4096;

    // A node already hashed with a 32-byte reference is written under that hash at once. A new
    // node under 32 bytes becomes its parent's inline reference and is cut from the buffer. A new
    // longer node waits for the batch hash below. A valid short node is only marked stored.
    void commitLevel(const std::vector<detail::Node*>& level) {
        pending_.clear();
        for (detail::Node* n : level) {
            if (!n->hashValid || n->refLen == 32) {
                Bytes& buf = out_.buffer();
                const std::size_t at = buf.size();
                detail::encodeNode(n, buf);
                const std::size_t len = buf.size() - at;
                if (n->hashValid) {
                    Hash h;
                    std::memcpy(h.data(), n->ref, 32);
                    out_.entryList().push_back({h, at, len, account_});
                } else if (len < 32) {
                    n->refLen = static_cast<std::uint8_t>(len);
                    std::memcpy(n->ref, buf.data() + at, len);
                    buf.resize(at);  // travels inside its parent
                } else {
                    n->refLen = 32;
                    pending_.push_back({n, at, len});
                }
                n->hashValid = true;
            }
            n->stored = true;
        }
        // The buffer has stopped growing for this height: the encodings stay where they are.
        const Bytes& buf = out_.buffer();
        // Pointers are taken only after the loop, because any encode earlier in the level could
        // have moved the buffer.
        jobs_.clear();
        for (const Pending& p : pending_)
            jobs_.push_back({buf.data() + p.at, p.len, p.node->ref});
        // Each digest lands in its node's ref, which the next loop reads as the entry's hash.
        crypto::keccak256Batch(jobs_);
        for (const Pending& p : pending_) {
            Hash h;
            std::memcpy(h.data(), p.node->ref, 32);
            out_.entryList().push_back({h, p.at, p.len, account_});
        }
    }

    struct Pending {
        detail::Node* node;
        std::size_t at;
        std::size_t len;
    };
    NodeBatch& out_;
    bool account_;
    std::vector<std::vector<detail::Node*>> levels_;
    std::size_t gathered_ = 0;
    std::vector<Pending> pending_;
    std::vector<crypto::KeccakJob> jobs_;
};

}  // namespace

// All tops share one HeightCommit, so a window may span several tops; the last flush commits what
// is left.
void Trie::commitNodes(std::span<Node* const> tops, NodeBatch& out) {
    HeightCommit commit(out, account_);
    for (Node* n : tops)
        if (!n->stored)
            commit.gather(n);
    commit.flush();
}

void Trie::commitNode(Node* n, NodeBatch& out) {
    commitNodes(std::span<Node* const>(&n, 1), out);
}

void Trie::commitTop(Node* n, NodeBatch& out) {
    // Below the top the subtrees are independent: the changed children of the top branch are
    // hashed in two groups, one on the side thread, and the batch gets their nodes in the order
    // a single thread would give them.
    Node* top = n;
    if (top->kind == Kind::Extension)
        top = static_cast<ExtensionNode*>(top)->child;
    if (top->stored || top->kind != Kind::Branch) {
        commitNode(n, out);
        return;
    }
    std::array<Node*, 16> changed{};
    std::size_t count = 0;
    std::size_t below = 0;  // changed nodes one level further down, a measure of the work
    for (Node* c : static_cast<BranchNode*>(top)->children) {
        if (c == nullptr || c->stored)
            continue;
        changed[count++] = c;
        // A non-branch child counts as one unit of work; a branch child counts its changed
        // children.
        if (c->kind != Kind::Branch) {
            ++below;
            continue;
        }
        for (const Node* g : static_cast<BranchNode*>(c)->children)
            below += g != nullptr && !g->stored;
    }
    // Small commits stay on this thread.
    if (count < 2 || below < kParallelCommitNodes) {
        commitNode(n, out);
        return;
    }
    // Children are split by position: with 7 changed children mid is 3, so positions 3 to 6 go
    // into second and 0 to 2 go into out. Appending second afterwards restores the order a single
    // thread would give.
    const std::size_t mid = count / 2;
    NodeBatch second;
    const std::span<Node* const> all(changed.data(), count);
    runBeside([&] { commitNodes(all.subspan(mid), second); },
              [&] { commitNodes(all.first(mid), out); });
    out.append(std::move(second));
    // What is left to encode is the top and, above it, the extension if any.
    commitNode(n, out);
}

// Writes the changed nodes into out and returns the root hash; an unchanged root adds nothing to
// out.
Hash Trie::commit(NodeBatch& out) {
    if (root_ == nullptr)
        return kEmptyTrieRoot;
    if (!root_->stored) {
        commitTop(root_, out);
        if (root_->refLen < 32) {  // a short root is still looked up by its hash
            const Hash h = crypto::keccak256(root_->refView());
            out.add(h, root_->refView(), account_);
            return h;
        }
    }
    return rootHash();
}

// Collects encodings along the key's path, root first. The root is always included; below it only
// nodes with a 32-byte reference are included, because shorter ones are inside their parent's
// encoding. computeRef runs first so that refLen is current on the path.
Result<std::vector<Bytes>> Trie::prove(BytesView keyBytes) {
    std::vector<Bytes> proof;
    if (root_ == nullptr)
        return proof;
    computeRef(root_);
    key_.clear();
    appendNibbles(key_, keyBytes);
    Path key = key_;
    Node** slot = &root_;
    while (*slot != nullptr) {
        if ((*slot)->kind == Kind::Hash) {
            if (auto st = resolve(*slot); !st)
                return std::unexpected(st.error());
            continue;
        }
        Node* n = *slot;
        if (n == root_ || n->refLen == 32) {
            Bytes enc;
            detail::encodeNode(n, enc);
            proof.push_back(std::move(enc));
        }
        // The walk stops at a leaf, at an extension the key leaves, at a branch where the key
        // ends, or at an empty slot. The nodes gathered so far also cover a key that is absent.
        if (n->kind == Kind::Leaf)
            break;
        if (n->kind == Kind::Extension) {
            auto* e = static_cast<ExtensionNode*>(n);
            if (!startsWith(key, e->path))
                break;
            key = key.subspan(e->path.size());
            slot = &e->child;
        } else {
            auto* br = static_cast<BranchNode*>(n);
            if (key.empty())
                break;
            slot = &br->children[key[0]];
            key = key.subspan(1);
        }
    }
    return proof;
}

// Returns the value the proof shows for key, or nullopt when it shows the key absent. A missing
// root or missing path node gives an error, and so does a node whose content does not hash to the
// reference its parent holds.
Result<std::optional<Bytes>> verifyProof(const Hash& root, BytesView key,
                                         std::span<const Bytes> proof) {
    if (proof.empty()) {
        if (root == kEmptyTrieRoot)
            return std::nullopt;
        return fail("proof: empty proof for a non-empty trie");
    }
    // Replay the lookup over a store holding only the proof's nodes: a node the proof does not
    // carry shows up as a missing node.
    NodeDatabase db;
    // Each node is filed under its own hash, so a node with altered content is never found under
    // the reference that points to it.
    for (const Bytes& n : proof)
        db.put(crypto::keccak256(n), n);
    auto t = Trie::open(&db, root);
    if (!t)
        return fail(t.error().wrap("proof"));
    auto v = t->get(key);
    if (!v)
        return fail(v.error().wrap("proof"));
    return std::move(*v);
}

Result<SecureTrie> SecureTrie::open(const NodeDatabase* db, const Hash& root) {
    auto t = Trie::open(db, root);
    if (!t)
        return std::unexpected(t.error());
    return SecureTrie(std::move(*t));
}

// Each key is hashed before use, so a proof from prove here must be checked against the hashed
// key.
Result<std::optional<Bytes>> SecureTrie::get(BytesView key) {
    return trie_.get(crypto::keccak256(key));
}
Status SecureTrie::put(BytesView key, BytesView value) {
    return trie_.put(crypto::keccak256(key), value);
}
Status SecureTrie::remove(BytesView key) {
    return trie_.remove(crypto::keccak256(key));
}
Result<std::vector<Bytes>> SecureTrie::prove(BytesView key) {
    return trie_.prove(crypto::keccak256(key));
}

}  // namespace orvex::trie
