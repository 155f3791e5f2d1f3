#pragma once

// The call object of eth_call, eth_estimateGas, eth_createAccessList and debug_traceCall:
// {from, to, gas, value, data | input, accessList}, read strictly and alike by all of them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/rpc/eth_params.hpp"

namespace orvex::rpc {

/// Gas of one call is capped: memory expansion is priced by gas, so an unbounded allowance
/// would let one request make the interpreter allocate gigabytes (and run for minutes).
inline constexpr std::uint64_t kMaxCallGas = 50'000'000;

/// Absent and null members are unset; a malformed one refuses the whole object.
struct CallArg {
    Address from;
    std::optional<Address> to;
    Bytes data;
    std::optional<std::uint64_t> gas;
    std::optional<BigInt> value;
    core::AccessList accessList;
};

/// The "gas" member of a call object: a quantity, or a decimal number (whole text).
Decoded<std::uint64_t> decodeCallGas(std::string_view s);

/// Parameter i as a call object (null is an empty one).
ParamResult<CallArg> decodeCallArg(const RpcParams& p, std::size_t i);

}  // namespace orvex::rpc
