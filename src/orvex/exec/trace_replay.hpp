#pragma once

// Re-execution for the debug tracers: a recorded block's transactions replayed on the state its
// parent committed, with a tracer attached to the ones asked for; and a call traced as if it
// were a transaction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/core/chain_config.hpp"
#include "orvex/core/header.hpp"
#include "orvex/core/message.hpp"
#include "orvex/core/state_transition.hpp"
#include "orvex/exec/tracers.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::exec {

/// A transaction of a block as it is replayed.
struct ReplayTx {
    core::Message msg;
    core::TxInfo info;
};

/// Applies `txs` in order on `state` (the parent's committed state) in the block `header`
/// describes, as block execution applied them; transaction i runs under `tracerFor(i)` when
/// that is not null. A transaction the engine rejects ends the replay with its error.
Status replayTransactions(state::StateDB& state, const core::ChainConfig& cfg,
                          const core::Header& header, std::span<const ReplayTx> txs,
                          const std::function<TxTracer*(std::size_t)>& tracerFor);

/// A call traced as a transaction would run: intrinsic gas charged, warm sender, recipient and
/// precompiles, but no nonce or fee checks, at gas price 0 (as eth_call runs).
struct TracedCall {
    Address from;
    std::optional<Address> to;  // absent: a creation with `data` as init code
    Bytes data;
    uint256 value;
    std::uint64_t gas = 0;
    /// Declared accesses, warm from the start and paid for in the intrinsic gas (EIP-2930).
    core::AccessList accessList;
};

/// Runs `call` on `state` on top of `header` under `tracer`. Fails when the gas does not cover
/// the intrinsic gas or the sender cannot pay the value.
Status traceCall(state::StateDB& state, const core::ChainConfig& cfg, const core::Header& header,
                 const TracedCall& call, TxTracer& tracer);

}  // namespace orvex::exec
