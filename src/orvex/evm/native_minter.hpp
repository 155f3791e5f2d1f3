#pragma once

// Precompiles that need the world state and the calling frame, and the native minter: the one
// way besides the genesis allocation to create native coin. Only the emission controller may
// mint; it calls 0x…0801 with a function selector, a recipient word and an amount word.

#include <cstdint>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::evm {

class StateHost;

/// 0x0000000000000000000000000000000000000801.
extern const Address kNativeMinterAddress;

inline constexpr std::int64_t kNativeMinterGas = 5000;
/// Selector word, recipient word, amount word.
inline constexpr std::size_t kNativeMinterInputSize = 68;

inline constexpr std::string_view kErrMinterUnauthorized = "NativeMinter: unauthorized caller";
inline constexpr std::string_view kErrMinterShortInput = "NativeMinter: short input";
inline constexpr std::string_view kErrMinterStatefulOnly = "NativeMinter: stateful only";

/// A precompiled contract that runs over the EVM's state and sees which frame called it.
class StatefulPrecompiledContract {
public:
    virtual ~StatefulPrecompiledContract() = default;
    virtual std::int64_t RequiredGas(BytesView input) const = 0;
    /// The stateless entry; stateful contracts refuse it.
    virtual Result<Bytes> Run(BytesView input) const = 0;
    /// `caller` is the frame making the call (for DELEGATECALL and CALLCODE the contract
    /// executing the opcode).
    virtual Result<Bytes> RunStateful(StateHost& host, BytesView input,
                                      const Address& caller) const = 0;
};

class NativeMinter final : public StatefulPrecompiledContract {
public:
    /// `emissionController` is the only caller allowed to mint; the zero address lets no one.
    explicit NativeMinter(const Address& emissionController)
        : emissionController_(emissionController) {}

    std::int64_t RequiredGas(BytesView input) const override;
    Result<Bytes> Run(BytesView input) const override;
    /// Credits input[36:68] (big-endian wei) to the address in input[16:36]. Ignores the
    /// read-only flag of the frame: a STATICCALL from the controller mints as well.
    Result<Bytes> RunStateful(StateHost& host, BytesView input,
                              const Address& caller) const override;

private:
    Address emissionController_;
};

/// Outcome of one precompile run.
struct PrecompileRunResult {
    Bytes output;
    std::int64_t gasLeft = 0;
    Status status;  // the contract's error, or "out of gas"
};

/// The single entry for running a stateful-capable precompile: charges `RequiredGas`, then runs
/// the stateful entry. With too little gas: no output, no gas left, "out of gas".
PrecompileRunResult RunPrecompiledContractEx(const StatefulPrecompiledContract& contract,
                                             StateHost& host, BytesView input,
                                             std::int64_t suppliedGas, const Address& caller);

}  // namespace orvex::evm
