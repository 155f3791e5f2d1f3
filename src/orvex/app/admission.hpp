#pragma once

// The checks that refuse a transaction which could never be mined, before it reaches the
// mempool: the words are those wallets and client libraries recognise, since they decide from
// them whether to re-sign, re-price or give up.

#include <cstddef>
#include <optional>
#include <string>

#include "orvex/common/uint256.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex::app {

/// The chain's side of admission, read from the last committed block.
struct AdmissionLimits {
    std::optional<uint256> chainId;   // absent: not known yet, not checked
    std::uint64_t blockGasLimit = 0;  // 0: not known yet, not checked
    std::optional<uint256> baseFee;   // of the next block; absent: not checked
};

/// Largest encoded transaction admitted (as other Ethereum nodes keep it: 4 slots of 32 KiB).
inline constexpr std::size_t kMaxTxSize = 4 * 32 * 1024;

/// What can be decided from the transaction alone: size, type, chain id, intrinsic gas, gas
/// against the block limit, tip against fee cap and fee cap against the base fee. The refusal
/// text, or nullopt when none of these refuses it.
std::optional<std::string> statelessRefusal(const core::Transaction& tx, std::size_t rawSize,
                                            const AdmissionLimits& limits);

/// "insufficient funds for gas * price + value" when `balance` cannot pay the most the
/// transaction may spend; nullopt otherwise.
std::optional<std::string> fundsRefusal(const core::Transaction& tx, const uint256& balance);

}  // namespace orvex::app
