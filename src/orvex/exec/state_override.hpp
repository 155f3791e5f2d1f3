#pragma once

// State overrides of a simulated call (the third parameter of eth_call and eth_estimateGas):
// balances, nonces, code and storage replaced on the call's private copy of the state.

#include <cstdint>
#include <map>
#include <optional>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::exec {

struct AccountOverride {
    std::optional<uint256> balance;
    std::optional<std::uint64_t> nonce;
    std::optional<Bytes> code;
    /// The whole storage: every slot not listed reads zero.
    std::optional<std::map<uint256, uint256>> state;
    /// Slots changed, the others kept.
    std::map<uint256, uint256> stateDiff;
};

using StateOverrides = std::map<Address, AccountOverride>;

/// Applies `overrides` to `st` and makes the result the state the call starts from (its
/// "original" storage, as SSTORE pricing sees it).
void applyStateOverrides(state::StateDB& st, const StateOverrides& overrides);

}  // namespace orvex::exec
