#pragma once

// A pool of reusable work buffers. A request leases one buffer; the lease empties it and hands
// it back on every exit, so the buffer's capacity carries over to the next request instead of
// being allocated afresh. Concurrent requests each lease their own buffer.
//
// `T` is default-constructible (the constructor reserves the buffer's initial room) and has
// `clear()`, which empties it while keeping its capacity.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex::app {

template <typename T>
class BufferPool {
  public:
    /// At most `maxIdle` buffers are kept between requests; the rest are freed on return.
    explicit BufferPool(std::size_t maxIdle = 16) : maxIdle_(maxIdle) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    class Lease {
      public:
        Lease(BufferPool* pool, std::unique_ptr<T> buf) : pool_(pool), buf_(std::move(buf)) {}
        Lease(Lease&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (buf_)
                pool_->put(std::move(buf_));
        }
        T& operator*() const { return *buf_; }
        T* operator->() const { return buf_.get(); }

      private:
        BufferPool* pool_;
        std::unique_ptr<T> buf_;
    };

    /// An empty buffer: a kept one when there is one, otherwise a new one.
    Lease get() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto buf = std::move(idle_.back());
                idle_.pop_back();
                return Lease(this, std::move(buf));
            }
        }
        return Lease(this, std::make_unique<T>());
    }

    /// Buffers kept for reuse right now.
    std::size_t idle() const {
        std::lock_guard lock(mu_);
        return idle_.size();
    }

  private:
    void put(std::unique_ptr<T> buf) {
        buf->clear();
        std::lock_guard lock(mu_);
        if (idle_.size() < maxIdle_)
            idle_.push_back(std::move(buf));
    }

    mutable std::mutex mu_;
    std::vector<std::unique_ptr<T>> idle_;
    std::size_t maxIdle_;
};

}  // namespace orvex::app
