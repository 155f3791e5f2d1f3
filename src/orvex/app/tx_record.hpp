#pragma once

// The index record of a transaction, shared by block finalization and the mempool queries.

#include <cstdint>
#include <memory>

#include "orvex/app/records.hpp"
#include "orvex/app/settings.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex::app {

/// The record of `tx` sent by `from`, placed at `index` of the block `blockHash` at `height`.
/// A type-2 transaction's "gasPrice" is `effectiveGasPrice`: what it paid once mined, its fee
/// cap while it waits.
txRecord buildTxRecord(const core::Transaction& tx,
                       const Address& from,
                       const AppSettings& s,
                       const Bytes& blockHash,
                       std::int64_t height,
                       std::int64_t index,
                       const uint256& effectiveGasPrice,
                       std::shared_ptr<const liteReceipt> receipt);

}  // namespace orvex::app
