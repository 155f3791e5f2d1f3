/*
 * Implements the native minter and the shared runner for stateful precompiles.
 * RunPrecompiledContractEx charges RequiredGas first and calls RunStateful only after that, so a
 * mint with too little gas never reaches the state. The minter checks the caller, then the input
 * length, then credits the balance.
 */
#include "orvex/evm/native_minter.hpp"

#include <string>

#include "orvex/common/uint256.hpp"
#include "orvex/evm/state_host.hpp"

namespace orvex::evm {

namespace {

Address minterAddress() {
    Address a;
    a[18] = 0x08;
    a[19] = 0x01;
    return a;
}

}  // namespace

const Address kNativeMinterAddress = minterAddress();

std::int64_t NativeMinter::RequiredGas(BytesView /*input*/) const {
    return kNativeMinterGas;
}

Result<Bytes> NativeMinter::Run(BytesView /*input*/) const {
    return fail(std::string(kErrMinterStatefulOnly));
}

Result<Bytes> NativeMinter::RunStateful(StateHost& host, BytesView input,
                                        const Address& caller) const {
    // A zero controller matches no real frame: the zero address never executes code.
    if (emissionController_.isZero() || caller != emissionController_)
        return fail(std::string(kErrMinterUnauthorized));
    if (input.size() < kNativeMinterInputSize)
        return fail(std::string(kErrMinterShortInput));
    // With the 68-byte layout of a 4-byte selector, a recipient word and an amount word, the
    // recipient's 20 bytes are the low end of the first word: 4 + 12 = 16 up to 36. The amount
    // word spans 36 to 68. Only these bytes are read, so longer input is accepted.
    const Address recipient = Address::fromRight(input.subspan(16, 20));
    const uint256 amount = uint256::fromBigEndian(input.subspan(36, 32));
    host.state().addBalance(recipient, amount);
    return Bytes{};
}

PrecompileRunResult RunPrecompiledContractEx(const StatefulPrecompiledContract& contract,
                                             StateHost& host, BytesView input,
                                             std::int64_t suppliedGas, const Address& caller) {
    PrecompileRunResult out;
    const std::int64_t cost = contract.RequiredGas(input);
    if (suppliedGas < cost) {
        out.status = fail("out of gas");
        return out;
    }
    // gasLeft is set before the run. When RunStateful fails, the result still reports suppliedGas
    // minus cost; the out-of-gas path leaves it at 0.
    out.gasLeft = suppliedGas - cost;
    auto r = contract.RunStateful(host, input, caller);
    if (!r) {
        out.status = fail(std::move(r.error()));
        return out;
    }
    out.output = std::move(*r);
    return out;
}

}  // namespace orvex::evm
