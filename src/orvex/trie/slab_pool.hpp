#pragma once

// Memory for the node store's encodings. Private to the trie library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvex::trie::detail {

/// Slab allocator for small blocks: each slab holds blocks of one size class, and a slab whose
/// blocks are all free goes back to the heap. Nodes change size over a chain's life (an account
/// leaf grows by a byte when its nonce does), so a pool that kept every freed block for its
/// class would strand memory once the live nodes moved on to the next class; and keeping the
/// many small blocks off the general heap keeps that heap small and fast for everyone else.
/// Blocks larger than kMaxSmall come from the heap one by one. Not thread-safe.
class SlabPool {
public:
    static constexpr std::size_t kMaxSmall = 1024;
    /// The slab of a block from the heap.
    static constexpr std::uint32_t kHeap = ~std::uint32_t{0};

    SlabPool() = default;
    SlabPool(const SlabPool&) = delete;
    SlabPool& operator=(const SlabPool&) = delete;
    ~SlabPool();

    /// A block of at least `size` bytes, 8-byte aligned; `slab` receives what `deallocate`
    /// needs back.
    void* allocate(std::size_t size, std::uint32_t& slab);
    void deallocate(void* p, std::size_t size, std::uint32_t slab);

    /// Bytes of slabs and heap blocks held.
    std::size_t reserved() const { return reserved_; }

private:
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kClasses = kMaxSmall / kGrain + 1;
    static constexpr std::size_t kSlabBytes = 64 * 1024;

    struct Slab {
        std::unique_ptr<std::byte[]> mem;
        void* free = nullptr;       // freed blocks, linked through their first word
        std::uint32_t live = 0;     // blocks handed out
        std::uint32_t carved = 0;   // blocks cut from the slab so far
        std::uint32_t capacity = 0;
        std::uint32_t cls = 0;
        std::int32_t prev = -1;     // links of the class's list of slabs with room
        std::int32_t next = -1;
        bool listed = false;
    };

    bool full(const Slab& s) const { return s.free == nullptr && s.carved == s.capacity; }
    void link(std::uint32_t id);
    void unlink(std::uint32_t id);
    std::uint32_t newSlab(std::uint32_t cls);

    std::vector<Slab> slabs_;
    std::vector<std::uint32_t> spareIds_;
    std::array<std::int32_t, kClasses> withRoom_ = [] {
        std::array<std::int32_t, kClasses> a{};
        a.fill(-1);
        return a;
    }();
    std::size_t reserved_ = 0;
};

}  // namespace orvex::trie::detail
