#pragma once

// The contract interfaces the node calls on chain (the two reward contracts' `deposit` and the
// validator registry's `getActiveValidators`), kept as Ethereum ABI JSON text and parsed once at
// start, so the calls the node makes and the interface it documents cannot drift apart.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/result.hpp"

namespace orvex::app {

/// One function of a contract ABI, reduced to what encoding a call needs.
struct AbiFunction {
    std::string name;
    /// Canonical signature, e.g. "deposit(address,uint64)"; tuples spelled "(t1,t2)".
    std::string signature;
    std::vector<std::string> inputs;   // canonical input types in order
    std::vector<std::string> outputs;  // canonical output types in order
    std::array<std::uint8_t, 4> selector{};
};

/// The functions of an ABI JSON document (an array of entries; non-function entries are
/// skipped). Fails on text that is not such a document.
Result<std::vector<AbiFunction>> parseAbi(std::string_view json);

struct ContractAbis {
    AbiFunction sentinelDeposit;      // deposit(blockHeight, totalFees, sentinelShare)
    AbiFunction validatorDeposit;     // deposit(validator, unlockAt)
    AbiFunction getActiveValidators;  // getActiveValidators() returns (ValidatorView[])
};

/// The canonical type of the registry's answer: one array of `ValidatorView` tuples.
inline constexpr std::string_view kValidatorViewArrayType =
    "(address,bytes32,uint32,uint256,uint64,uint64,bool,uint64)[]";

/// Parses the embedded ABI texts and checks each function has the shape the node encodes and
/// decodes. Errors: "sentinel rewards ABI parse: ...", "validator rewards ABI parse: ...",
/// "validator registry ABI parse: ...".
Result<ContractAbis> loadContractAbis();

/// The parsed interfaces; a program whose embedded ABI does not parse stops at the first use
/// with the error's message (the application's constructor makes that use).
const ContractAbis& contractAbis();

}  // namespace orvex::app
