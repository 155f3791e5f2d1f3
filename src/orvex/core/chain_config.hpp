#pragma once

// Chain configuration: the fork activation points read from the genesis "config" object, with
// the chain's own four activation heights, and the per-block rule set derived from them.

#include <cstdint>
#include <optional>
#include <string>

#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/system_addresses.hpp"
#include "orvex/evm/revision.hpp"

namespace boost::json {
class object;
}

namespace orvex::core {

struct CliqueConfig {
    std::uint64_t period = 0;
    std::uint64_t epoch = 0;
};

/// Per-block flag set derived from the configuration.
struct Rules {
    uint256 chainId;
    bool IsHomestead = false, IsEIP150 = false, IsEIP155 = false, IsEIP158 = false;
    bool IsByzantium = false, IsConstantinople = false, IsPetersburg = false, IsIstanbul = false;
    bool IsBerlin = false, IsLondon = false;
    bool IsMerge = false, IsShanghai = false, IsCancun = false, IsPrague = false;
    bool IsVerkle = false;
    bool IsOrvexNativeMinter = false;
    bool IsOrvexTxTypeStableGas = false;
};

/// Block heights and times; absent = never active. Block heights are compared with the block
/// number, times with the block time.
struct ChainConfig {
    std::optional<uint256> chainId;

    std::optional<uint256> homesteadBlock;
    std::optional<uint256> daoForkBlock;
    bool daoForkSupport = false;
    std::optional<uint256> eip150Block;
    std::optional<uint256> eip155Block;
    std::optional<uint256> eip158Block;
    std::optional<uint256> byzantiumBlock;
    std::optional<uint256> constantinopleBlock;
    std::optional<uint256> petersburgBlock;
    std::optional<uint256> istanbulBlock;
    std::optional<uint256> muirGlacierBlock;
    std::optional<uint256> berlinBlock;
    std::optional<uint256> londonBlock;
    std::optional<uint256> arrowGlacierBlock;
    std::optional<uint256> grayGlacierBlock;
    std::optional<uint256> mergeNetsplitBlock;

    std::optional<std::uint64_t> shanghaiTime;
    std::optional<std::uint64_t> cancunTime;
    std::optional<std::uint64_t> pragueTime;
    std::optional<std::uint64_t> verkleTime;

    std::optional<uint256> terminalTotalDifficulty;
    bool terminalTotalDifficultyPassed = false;

    bool ethash = false;  // an "ethash" object was given
    std::optional<CliqueConfig> clique;

    // The chain's own activation heights.
    std::optional<uint256> orvexNativeMinterBlock;
    std::optional<uint256> orvexTxTypeStableGasBlock;
    std::optional<uint256> orvexStableGasV2Block;
    std::optional<uint256> orvexPrecompileCodeSizeBlock;

    /// The protocol contracts of this run: given by the executor's configuration, never part
    /// of the genesis JSON.
    SystemAddresses system;

    /// Parses the genesis "config" object. Unknown keys are ignored; heights are JSON numbers
    /// (decimal or "0x" strings are accepted too).
    static Result<ChainConfig> fromJson(const boost::json::object& obj);
    /// Parses a JSON text holding the "config" object itself.
    static Result<ChainConfig> parse(std::string_view json);
    /// The "config" object as JSON text, in the engine's key order; absent heights are omitted
    /// (an absent chain id is written as null).
    std::string toJson() const;

    bool IsHomestead(std::uint64_t number) const;
    bool IsDAOFork(std::uint64_t number) const;
    bool IsEIP150(std::uint64_t number) const;
    bool IsEIP155(std::uint64_t number) const;
    bool IsEIP158(std::uint64_t number) const;
    bool IsByzantium(std::uint64_t number) const;
    bool IsConstantinople(std::uint64_t number) const;
    /// Petersburg, or Constantinople when no Petersburg height is set.
    bool IsPetersburg(std::uint64_t number) const;
    bool IsIstanbul(std::uint64_t number) const;
    bool IsMuirGlacier(std::uint64_t number) const;
    bool IsBerlin(std::uint64_t number) const;
    bool IsLondon(std::uint64_t number) const;
    bool IsArrowGlacier(std::uint64_t number) const;
    bool IsGrayGlacier(std::uint64_t number) const;
    /// Time forks need London as well.
    bool IsShanghai(std::uint64_t number, std::uint64_t time) const;
    bool IsCancun(std::uint64_t number, std::uint64_t time) const;
    bool IsPrague(std::uint64_t number, std::uint64_t time) const;
    bool IsVerkle(std::uint64_t number, std::uint64_t time) const;

    bool IsOrvexNativeMinter(std::uint64_t number) const;
    bool IsOrvexTxTypeStableGas(std::uint64_t number) const;
    bool IsOrvexStableGasV2(std::uint64_t number) const;
    bool IsOrvexPrecompileCodeSize(std::uint64_t number) const;

    /// The engine's fork-order check: "unsupported fork ordering: %v enabled at block %v, but %v
    /// enabled at block %v" / "unsupported fork ordering: %v not enabled, but %v enabled at
    /// block %v" (and the timestamp forms).
    Status CheckConfigForkOrder() const;

    /// Rule flags for a block. `isMerge` is honoured only from London on; the chain always
    /// passes false (no random value in its block context).
    Rules rules(std::uint64_t number, bool isMerge, std::uint64_t time) const;

    /// EVM revision for a block: the pre-merge rule set, capped at London whatever the time forks
    /// say.
    evm::Revision revision(std::uint64_t number, std::uint64_t time) const;

    /// The chain id, zero when absent.
    uint256 chainIdOrZero() const { return chainId.value_or(uint256{}); }
};

}  // namespace orvex::core
