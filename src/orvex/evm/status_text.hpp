#pragma once

#include <string_view>

#include "orvex/evm/host.hpp"

namespace orvex::evm {

/// The error text Ethereum clients report for a frame that ended with `status` ("execution
/// reverted", "out of gas", ...); empty for Success.
std::string_view statusErrorText(StatusCode status);

}  // namespace orvex::evm
