#pragma once

// Reusable transaction objects for admission, proposal assembly and finalization: each call
// decodes into one leased object (`Transaction::decodeInto`) instead of allocating a transaction
// per raw input, so the object's buffers carry over from call to call. The cached hash, size and
// sender are cleared when an object is taken and again when it is returned, so a reused object
// never reports another transaction's values. Safe for concurrent use; each caller leases its
// own object.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orvex/core/transaction.hpp"

namespace orvex::app {

class TxPool {
  public:
    /// At most `maxIdle` objects are kept between calls; the rest are freed on return.
    explicit TxPool(std::size_t maxIdle = 16) : maxIdle_(maxIdle) {}
    TxPool(const TxPool&) = delete;
    TxPool& operator=(const TxPool&) = delete;

    /// An object with its caches cleared: a kept one when there is one, otherwise a new one.
    std::unique_ptr<core::Transaction> get() {
        std::unique_ptr<core::Transaction> tx;
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                tx = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!tx)
            return std::make_unique<core::Transaction>();
        tx->reset();
        return tx;
    }

    /// Empties the object and keeps it for reuse; does nothing for null. An object that grew
    /// buffers for an unusually large transaction is freed rather than kept.
    void put(std::unique_ptr<core::Transaction> tx) {
        if (!tx)
            return;
        if (tx->data().capacity() + tx->inner().permit.capacity() > kMaxKeptBytes)
            return;
        tx->reset();
        std::lock_guard lock(mu_);
        if (idle_.size() < maxIdle_)
            idle_.push_back(std::move(tx));
    }

    /// Holds one object for a scope and returns it on every exit.
    class Lease {
      public:
        explicit Lease(TxPool& pool) : pool_(pool), tx_(pool.get()) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.put(std::move(tx_)); }
        core::Transaction& operator*() const { return *tx_; }
        core::Transaction* operator->() const { return tx_.get(); }

      private:
        TxPool& pool_;
        std::unique_ptr<core::Transaction> tx_;
    };

    /// Objects kept for reuse right now.
    std::size_t idle() const {
        std::lock_guard lock(mu_);
        return idle_.size();
    }

    /// Objects whose data and permit buffers together exceed this are not kept.
    static constexpr std::size_t kMaxKeptBytes = 128 * 1024;

  private:
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<core::Transaction>> idle_;
    std::size_t maxIdle_;
};

}  // namespace orvex::app
