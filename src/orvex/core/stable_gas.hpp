#pragma once

// The chain's fee rules for the state transition: stable-gas messages pay gas in a token through
// the protocol paymaster (checked, prepaid before execution, settled after), and the base fee of
// native-fee messages goes to the coinbase instead of being burned.

#include <cstdint>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/core/chain_config.hpp"
#include "orvex/core/message.hpp"
#include "orvex/core/state_transition.hpp"
#include "orvex/evm/state_host.hpp"

namespace orvex::core {

inline constexpr std::uint64_t kStableGasPrepayGas = 200000;
inline constexpr std::uint64_t kStableGasSettleGas = 60000;
inline constexpr std::uint8_t kStableGasPrepaySelector[4] = {0x79, 0x06, 0xBC, 0x43};
inline constexpr std::uint8_t kStableGasSettleSelector[4] = {0xE2, 0x21, 0xBD, 0x65};

inline constexpr std::string_view kErrStableGasUnitsZero = "stable gas units max is zero";
inline constexpr std::string_view kErrStableGasUnitsBelow =
    "stable gas units max below tx gas limit";
inline constexpr std::string_view kErrStableGasUnitsOverflow = "stable gas units max overflow";
inline constexpr std::string_view kErrStableGasUnitsAbove =
    "stable gas units max exceeds tx gas limit +10%";
inline constexpr std::string_view kErrStableGasPaymasterUnset =
    "stable gas paymaster not configured";
inline constexpr std::string_view kErrStableGasPaymasterNoCode =
    "stable gas paymaster not deployed";

/// Gas paid through the paymaster: stable-gas messages that are not simulations.
bool isStableGasMessage(const Message& msg);

/// Prepay call data: selector, token, sender, gas units max, max token amount, then the permit
/// as an ABI byte string (offset 0xA0, length, bytes padded to a multiple of 32).
Bytes encodeStableGasPrepay(const Message& msg);
/// Settle call data: selector, coinbase, gas used (68 bytes).
Bytes encodeStableGasSettle(const Address& coinbase, std::uint64_t gasUsed);

/// The stricter checks from the V2 height: units max within [gas limit, gas limit + 10%], and a
/// deployed paymaster. `paymaster` is the protocol paymaster setting.
Status checkStableGasV2(evm::StateHost& host, const Message& msg, const Address& paymaster);

/// Calls the paymaster (as caller and callee, value 0) before execution; does nothing when no
/// paymaster is configured or it holds no code. Returns the call's error.
Status stableGasPrepay(evm::StateHost& host, const Message& msg, const Address& paymaster);
/// Same after execution with the coinbase and the gas used.
Status stableGasSettle(evm::StateHost& host, const Address& coinbase, std::uint64_t gasUsed,
                       const Address& paymaster);

/// The chain's hooks for block `number` with fee recipient `coinbase`; the paymaster is the one
/// in `cfg.system`.
TransitionHooks chainTransitionHooks(const ChainConfig& cfg, std::uint64_t number,
                                     const Address& coinbase);

}  // namespace orvex::core
