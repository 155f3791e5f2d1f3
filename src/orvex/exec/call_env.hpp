#pragma once

// What a read-only execution over the committed state runs in (eth_call, gas estimates): the
// committed header's block, the caller as origin at gas price 0, block hashes that answer zero,
// and the chain's stateful precompiles at that height. The block context of a header lives here
// too, since blocks and replays start from the same one.

#include <cstdint>
#include <expected>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/chain_config.hpp"
#include "orvex/core/header.hpp"
#include "orvex/core/state_transition.hpp"
#include "orvex/evm/chain_extensions.hpp"
#include "orvex/evm/host.hpp"
#include "orvex/evm/revision.hpp"
#include "orvex/evm/state_host.hpp"

namespace orvex::exec {

/// Base fee of a block whose parent has none, and of reads and replays over a header without
/// one.
inline constexpr std::uint64_t kDefaultBaseFee = 1'000'000'000;

/// The block values of `header` as the engine executes its transactions (the base fee as the
/// header has it, absent before London).
core::BlockContext blockContextOf(const core::ChainConfig& cfg, const core::Header& header);

struct CallEnvironment {
    evm::TxContext tx;
    evm::ChainHostExtensions extensions{true};
    evm::Revision revision{};
};

/// Fills `env` for a call from `from` on top of `header`; a header without a base fee gets
/// `defaultBaseFee`.
void fillCallEnvironment(CallEnvironment& env, const core::ChainConfig& cfg,
                         const core::Header& header, const Address& from,
                         const uint256& defaultBaseFee);

/// Failure of a call outside a transaction (StaticCall, eth_call): the error plus the return
/// data (a revert reason) when there was any.
struct CallError {
    Error error;
    Bytes returnData;
};

/// Runs one top-level call from `from` to `to` in `host` (gas already decided by the caller):
/// the return data on success, otherwise the status text and any revert data.
std::expected<Bytes, CallError> runTopLevelCall(evm::StateHost& host, const Address& from,
                                                const Address& to, BytesView data,
                                                std::int64_t gas, const uint256& value,
                                                bool isStatic);

/// A 64-bit unsigned value as signed, saturated at the largest signed value.
inline std::int64_t clampToInt64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

}  // namespace orvex::exec
