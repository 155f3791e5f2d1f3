#pragma once

// A pool of reusable objects (work buffers, decoded transactions). A caller leases one; the
// lease recycles it and hands it back on every exit, so its capacity carries over to the next
// call instead of being allocated afresh. Concurrent callers each lease their own object.
//
// What "recycle" means is `PoolPolicy<T>`: by default `clear()` (which empties the object while
// keeping its capacity) on return, and every object is kept. A type may specialise the policy to
// also prepare objects when taken, or to drop objects that grew too large to keep.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex {

template <typename T>
struct PoolPolicy {
    /// Called on an object taken from the pool.
    static void prepare(T&) {}
    /// Called on an object handed back; false drops it instead of keeping it.
    static bool recycle(T& obj) {
        obj.clear();
        return true;
    }
};

template <typename T>
class BufferPool {
  public:
    /// At most `maxIdle` objects are kept between calls; the rest are freed on return.
    explicit BufferPool(std::size_t maxIdle = 16) : maxIdle_(maxIdle) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    /// Holds one object for a scope and returns it on every exit.
    class Lease {
      public:
        explicit Lease(BufferPool& pool) : pool_(&pool), obj_(pool.take()) {}
        Lease(Lease&& o) noexcept : pool_(o.pool_), obj_(std::move(o.obj_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_->put(std::move(obj_)); }
        T& operator*() const { return *obj_; }
        T* operator->() const { return obj_.get(); }

      private:
        BufferPool* pool_;
        std::unique_ptr<T> obj_;
    };

    Lease get() { return Lease(*this); }

    /// A kept object when there is one, otherwise a new one; prepared by the policy.
    std::unique_ptr<T> take() {
        std::unique_ptr<T> obj;
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                obj = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!obj)
            return std::make_unique<T>();
        PoolPolicy<T>::prepare(*obj);
        return obj;
    }

    /// Recycles the object and keeps it for reuse; does nothing for null.
    void put(std::unique_ptr<T> obj) {
        if (!obj || !PoolPolicy<T>::recycle(*obj))
            return;
        std::lock_guard lock(mu_);
        if (idle_.size() < maxIdle_)
            idle_.push_back(std::move(obj));
    }

    /// Objects kept for reuse right now.
    std::size_t idle() const {
        std::lock_guard lock(mu_);
        return idle_.size();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<T>> idle_;
    std::size_t maxIdle_;
};

}  // namespace orvex
