#pragma once

// A transaction as the state transition sees it: sender resolved, gas price settled against the
// block's base fee.

#include <cstdint>
#include <optional>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex::core {

class Signer;

struct Message {
    Address from;
    std::optional<Address> to;  // absent for a contract creation
    std::uint64_t nonce = 0;
    uint256 value;
    std::uint64_t gasLimit = 0;
    /// Price per gas actually paid: the legacy gas price, or min(tip cap + base fee, fee cap).
    uint256 gasPrice;
    /// Fee-market caps; both equal the gas price for legacy and access-list transactions.
    uint256 gasFeeCap;
    uint256 gasTipCap;
    Bytes data;
    AccessList accessList;

    /// Simulations (calls, estimates): no nonce check and no nonce increase.
    bool skipNonceChecks = false;
    /// Simulations from arbitrary addresses: the sender may hold code.
    bool skipFromEOACheck = false;

    // Gas paid in a token through the protocol paymaster instead of native coin.
    bool isStableGas = false;
    Address stableGasToken;
    uint256 stableGasMaxToken;
    Bytes stableGasPermit;
    std::uint64_t stableGasGasUnitsMax = 0;

    bool isCreate() const { return !to.has_value(); }
};

/// The message of a transaction: the sender recovered by `signer`, the gas price settled
/// against `baseFee` (null before London). Fails with the signer's error, wrapped by the caller.
Result<Message> messageFromTransaction(const Transaction& tx, const Signer& signer,
                                       const uint256* baseFee);

}  // namespace orvex::core
