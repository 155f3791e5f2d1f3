#pragma once

// Reusable transaction objects for admission, proposal assembly and finalization: each call
// decodes into one leased object (`Transaction::decodeInto`) instead of allocating a transaction
// per raw input, so the object's buffers carry over from call to call. The cached hash, size and
// sender are cleared when an object is taken and again when it is returned, so a reused object
// never reports another transaction's values.

#include <cstddef>

#include "orvex/common/pool.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex {
namespace app {

/// Objects whose data and permit buffers together exceed this are freed, not kept: one unusually
/// large transaction should not pin its buffers for the life of the process.
inline constexpr std::size_t kMaxPooledTxBytes = 128 * 1024;

}  // namespace app

template <>
struct PoolPolicy<core::Transaction> {
    static void prepare(core::Transaction& tx) { tx.reset(); }
    static bool recycle(core::Transaction& tx) {
        if (tx.data().capacity() + tx.inner().permit.capacity() > app::kMaxPooledTxBytes)
            return false;
        tx.reset();
        return true;
    }
};

namespace app {
using TxPool = BufferPool<core::Transaction>;
}  // namespace app

}  // namespace orvex
