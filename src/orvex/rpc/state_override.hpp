#pragma once

// The state-override parameter of eth_call and eth_estimateGas, as Ethereum clients write it:
// {"0xaddress": {"balance", "nonce", "code", "state" | "stateDiff"}}.

#include <expected>
#include <string>
#include <string_view>

#include "orvex/exec/state_override.hpp"

namespace orvex::rpc {

/// Decodes the raw JSON of the parameter; absent (empty text) or null gives no override.
std::expected<exec::StateOverrides, std::string> parseStateOverrides(std::string_view raw);

}  // namespace orvex::rpc
