/*
 * Hands out and takes back the node store's memory blocks. Each size class keeps a doubly linked
 * list of the slabs that still have room, linked through slab indices, with its head in withRoom_.
 * Allocation serves the head slab or starts a new one. Within a slab, a block comes first from the
 * free list, then from the part not yet carved. A slab leaves the list when it fills and rejoins
 * when a block comes back. A slab whose last live block is returned gives up its memory, and its
 * index is kept for the next new slab.
 */
#include "orvex/trie/slab_pool.hpp"

#include <new>

namespace orvex::trie::detail {

SlabPool::~SlabPool() = default;  // heap blocks are freed by their owner

void SlabPool::link(std::uint32_t id) {
    Slab& s = slabs_[id];
    s.prev = -1;
    s.next = withRoom_[s.cls];
    if (s.next >= 0)
        slabs_[static_cast<std::size_t>(s.next)].prev = static_cast<std::int32_t>(id);
    withRoom_[s.cls] = static_cast<std::int32_t>(id);
    s.listed = true;
}

void SlabPool::unlink(std::uint32_t id) {
    Slab& s = slabs_[id];
    if (s.prev >= 0)
        slabs_[static_cast<std::size_t>(s.prev)].next = s.next;
    else
        withRoom_[s.cls] = s.next;
    if (s.next >= 0)
        slabs_[static_cast<std::size_t>(s.next)].prev = s.prev;
    s.prev = s.next = -1;
    s.listed = false;
}

std::uint32_t SlabPool::newSlab(std::uint32_t cls) {
    std::uint32_t id;
    if (!spareIds_.empty()) {
        id = spareIds_.back();
        spareIds_.pop_back();
    } else {
        id = static_cast<std::uint32_t>(slabs_.size());
        slabs_.emplace_back();
    }
    Slab& s = slabs_[id];
    s = Slab{};
    s.mem = std::make_unique_for_overwrite<std::byte[]>(kSlabBytes);
    s.cls = cls;
    // Blocks of the class fit whole: class 3 has 48-byte blocks, so one 64 KiB slab holds 1365 of
    // them.
    s.capacity = static_cast<std::uint32_t>(kSlabBytes / (cls * kGrain));
    reserved_ += kSlabBytes;
    link(id);
    return id;
}

void* SlabPool::allocate(std::size_t size, std::uint32_t& slab) {
    if (size > kMaxSmall) {
        slab = kHeap;
        reserved_ += size;
        return ::operator new(size);
    }
    // Rounds up to whole 16-byte grains: a 40-byte request takes class 3, which is 48 bytes.
    const auto cls = static_cast<std::uint32_t>((size + kGrain - 1) / kGrain);
    const std::int32_t head = withRoom_[cls];
    const std::uint32_t id = head >= 0 ? static_cast<std::uint32_t>(head) : newSlab(cls);
    Slab& s = slabs_[id];
    void* p;
    if (s.free != nullptr) {
        p = s.free;
        s.free = *static_cast<void**>(p);
    } else {
        p = s.mem.get() + static_cast<std::size_t>(s.carved++) * cls * kGrain;
    }
    ++s.live;
    // A full slab leaves its class's list, so the list keeps only slabs with a free or uncarved
    // block.
    if (full(s))
        unlink(id);
    slab = id;
    return p;
}

void SlabPool::deallocate(void* p, std::size_t size, std::uint32_t slab) {
    if (slab == kHeap) {
        reserved_ -= size;
        ::operator delete(p);
        return;
    }
    Slab& s = slabs_[slab];
    *static_cast<void**>(p) = s.free;
    s.free = p;
    if (--s.live == 0) {
        // Every block is free: the slab goes back to the heap.
        if (s.listed)
            unlink(slab);
        // The slab's id stays in slabs_ with no memory; newSlab reuses it from spareIds_ and
        // resets every field.
        s.mem.reset();
        s.free = nullptr;
        reserved_ -= kSlabBytes;
        spareIds_.push_back(slab);
        return;
    }
    // A slab that was full has room again and rejoins its class's list.
    if (!s.listed)
        link(slab);
}

}  // namespace orvex::trie::detail
