#pragma once

// The chain's departures from Ethereum's host: its own stateful precompiles on top of the
// standard set (a table per EVM, so the shared standard tables never change), and precompiles
// that look like contracts to EXTCODESIZE (1) and EXTCODEHASH (the empty-code hash), so
// contracts that guard calls with a code-size check can call them.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/evm/native_minter.hpp"
#include "orvex/evm/state_host.hpp"

namespace orvex::evm {

class ChainHostExtensions final : public HostExtensions {
public:
    /// `codeView`: precompiles answer EXTCODESIZE 1 and EXTCODEHASH the empty-code hash. The
    /// executor turns it on at every height; the conformance runner uses no extensions.
    explicit ChainHostExtensions(bool codeView = true) : codeView_(codeView) {}

    /// Adds (or replaces) the contract at `addr`. Extra precompiles are not pre-warmed: the
    /// first touch in a transaction pays the cold-account price.
    void add(const Address& addr, std::shared_ptr<const StatefulPrecompiledContract> contract);
    /// The contract at `addr`, or null.
    const StatefulPrecompiledContract* find(const Address& addr) const;

    bool isExtraPrecompile(const Address& addr) const override { return find(addr) != nullptr; }
    ExtraPrecompileResult runExtraPrecompile(StateHost& host, const Address& addr,
                                             BytesView input, std::int64_t gas,
                                             const Address& caller) override;
    bool precompilesHaveCodeView() const override { return codeView_; }

    /// Error of the last failed extra precompile run (diagnostics and tests); cleared by a
    /// successful run.
    const std::optional<Error>& lastError() const { return lastError_; }

private:
    bool codeView_;
    std::vector<std::pair<Address, std::shared_ptr<const StatefulPrecompiledContract>>> table_;
    std::optional<Error> lastError_;
};

}  // namespace orvex::evm
