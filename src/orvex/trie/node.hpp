#pragma once

// In-memory trie nodes and the pool they live in. Private to the trie library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <algorithm>
#include <utility>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/trie/hex_prefix.hpp"

namespace orvex::trie::detail {

enum class Kind : std::uint8_t { Leaf, Extension, Branch, Hash };

/// Common header. `ref` caches how a parent refers to the node: its encoding when shorter than
/// 32 bytes, otherwise its Keccak-256; valid while `hashValid`. `stored` means the node and its
/// whole subtree are in the node database already (a changed node clears both flags up to the
/// root, so unchanged subtrees are neither re-hashed nor written again).
struct Node {
    explicit Node(Kind k) : kind(k) {}
    Kind kind;
    bool hashValid = false;
    bool stored = false;
    std::uint8_t refLen = 0;
    std::uint8_t ref[32];

    void markDirty() {
        hashValid = false;
        stored = false;
    }
    BytesView refView() const { return {ref, refLen}; }
};

struct LeafNode : Node {
    LeafNode() : Node(Kind::Leaf) {}
    Nibbles path;
    Bytes value;
};

struct ExtensionNode : Node {
    ExtensionNode() : Node(Kind::Extension) {}
    Nibbles path;
    Node* child = nullptr;
};

struct BranchNode : Node {
    BranchNode() : Node(Kind::Branch) {}
    std::array<Node*, 16> children{};
    Bytes value;
};

/// A child not loaded yet: only its hash is known.
struct HashNode : Node {
    HashNode() : Node(Kind::Hash) {
        hashValid = true;
        stored = true;
        refLen = 32;
    }
};

/// Bump allocator with one free list per node kind: tries create and drop nodes at a high
/// rate (every lazily loaded branch brings up to 16 hash stubs), and this keeps that off the
/// general-purpose heap. Nodes die with the pool.
class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    NodePool(NodePool&& o) noexcept
        : free_(std::exchange(o.free_, {})),
          chunks_(std::move(o.chunks_)),
          cur_(std::exchange(o.cur_, nullptr)),
          left_(std::exchange(o.left_, 0)),
          chunkSize_(std::exchange(o.chunkSize_, 0)) {}
    NodePool& operator=(NodePool&& o) noexcept {
        free_ = std::exchange(o.free_, {});
        chunks_ = std::move(o.chunks_);
        o.chunks_.clear();
        cur_ = std::exchange(o.cur_, nullptr);
        left_ = std::exchange(o.left_, 0);
        chunkSize_ = std::exchange(o.chunkSize_, 0);
        return *this;
    }

    template <typename T>
    T* make() {
        constexpr std::size_t k = kindIndex<T>();
        void* p;
        if (free_[k] != nullptr) {
            p = free_[k];
            free_[k] = free_[k]->next;
        } else {
            p = bump(roundUp(sizeof(T)));
        }
        return new (p) T();
    }

    /// Destroys one node (not its children).
    void destroy(Node* n) {
        if (n == nullptr)
            return;
        std::size_t k = static_cast<std::size_t>(n->kind);
        switch (n->kind) {
            case Kind::Leaf:
                static_cast<LeafNode*>(n)->~LeafNode();
                break;
            case Kind::Extension:
                static_cast<ExtensionNode*>(n)->~ExtensionNode();
                break;
            case Kind::Branch:
                static_cast<BranchNode*>(n)->~BranchNode();
                break;
            case Kind::Hash:
                static_cast<HashNode*>(n)->~HashNode();
                break;
        }
        auto* f = reinterpret_cast<FreeSlot*>(n);
        f->next = free_[k];
        free_[k] = f;
    }

    /// Destroys a node and everything below it.
    void destroyTree(Node* n) {
        if (n == nullptr)
            return;
        if (n->kind == Kind::Extension)
            destroyTree(static_cast<ExtensionNode*>(n)->child);
        else if (n->kind == Kind::Branch)
            for (Node* c : static_cast<BranchNode*>(n)->children)
                destroyTree(c);
        destroy(n);
    }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    template <typename T>
    static constexpr std::size_t kindIndex() {
        if constexpr (std::is_same_v<T, LeafNode>)
            return 0;
        else if constexpr (std::is_same_v<T, ExtensionNode>)
            return 1;
        else if constexpr (std::is_same_v<T, BranchNode>)
            return 2;
        else
            return 3;
    }
    static constexpr std::size_t roundUp(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

    void* bump(std::size_t n) {
        if (left_ < n) {
            chunkSize_ = chunkSize_ == 0 ? 4096 : std::min<std::size_t>(chunkSize_ * 2, 1 << 20);
            chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunkSize_));
            cur_ = chunks_.back().get();
            left_ = chunkSize_;
        }
        void* p = cur_;
        cur_ += n;
        left_ -= n;
        return p;
    }

    std::array<FreeSlot*, 4> free_{};
    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::byte* cur_ = nullptr;
    std::size_t left_ = 0;
    std::size_t chunkSize_ = 0;
};

}  // namespace orvex::trie::detail
