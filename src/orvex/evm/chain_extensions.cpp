/*
 * Keeps this chain's extra stateful precompiles in a small address-keyed table and runs them for
 * the EVM host. A run looks up the contract, executes it and records the last error for
 * diagnostics.
 */
#include "orvex/evm/chain_extensions.hpp"

namespace orvex::evm {

// Replacing in place keeps each address at most once in the table, so find returns the newest
// contract.
void ChainHostExtensions::add(const Address& addr,
                              std::shared_ptr<const StatefulPrecompiledContract> contract) {
    for (auto& [a, c] : table_) {
        if (a == addr) {
            c = std::move(contract);
            return;
        }
    }
    table_.emplace_back(addr, std::move(contract));
}

const StatefulPrecompiledContract* ChainHostExtensions::find(const Address& addr) const {
    // A handful of entries at most: a linear scan beats hashing.
    for (const auto& [a, c] : table_)
        if (a == addr)
            return c.get();
    return nullptr;
}

// An unknown address or a failing contract returns the default result, which leaves success unset
// and passes no gas back. lastError_ then holds the reason until the next successful run clears
// it.
ExtraPrecompileResult ChainHostExtensions::runExtraPrecompile(StateHost& host,
                                                              const Address& addr,
                                                              BytesView input, std::int64_t gas,
                                                              const Address& caller) {
    ExtraPrecompileResult out;
    const StatefulPrecompiledContract* c = find(addr);
    if (c == nullptr) {
        lastError_ = Error{"no precompile at this address"};
        return out;
    }
    PrecompileRunResult r = RunPrecompiledContractEx(*c, host, input, gas, caller);
    if (!r.status) {
        lastError_ = r.status.error();
        return out;  // failure consumes all the call's gas
    }
    lastError_.reset();
    out.success = true;
    out.gasLeft = r.gasLeft;
    out.output = std::move(r.output);
    return out;
}

}  // namespace orvex::evm
