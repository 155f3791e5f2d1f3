#pragma once

// Genesis file: the common Ethereum genesis JSON (config, alloc, header fields), and its commit
// into a fresh world state giving the genesis header.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/chain_config.hpp"
#include "orvex/core/header.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::core {

/// Gas limit and difficulty the engine gives a genesis that sets none.
inline constexpr std::uint64_t kGenesisGasLimit = 4712388;
inline constexpr std::uint64_t kGenesisDifficulty = 131072;
inline constexpr std::uint64_t kInitialBaseFee = 1000000000;

struct GenesisAccount {
    uint256 balance;
    std::uint64_t nonce = 0;
    Bytes code;
    std::map<Hash, Hash> storage;
    friend bool operator==(const GenesisAccount&, const GenesisAccount&) = default;
};

struct Genesis {
    std::optional<ChainConfig> config;  // absent when the file has no "config"
    std::uint64_t nonce = 0;
    std::uint64_t timestamp = 0;
    Bytes extraData;
    std::uint64_t gasLimit = 0;
    std::optional<uint256> difficulty;
    Hash mixHash;
    Address coinbase;
    std::map<Address, GenesisAccount> alloc;
    std::uint64_t number = 0;
    std::uint64_t gasUsed = 0;
    Hash parentHash;
    std::optional<uint256> baseFee;
    std::optional<std::uint64_t> excessBlobGas;
    std::optional<std::uint64_t> blobGasUsed;

    /// Parses the genesis JSON text. Numbers take JSON numbers, decimal strings or "0x" hex
    /// strings; addresses and hashes take hex strings; "alloc" keys may omit the "0x".
    static Result<Genesis> parse(std::string_view json);

    /// The genesis header over the given state root (gas limit and difficulty defaults, base
    /// fee from London, Shanghai/Cancun fields when active at genesis).
    Header toHeader(const Hash& stateRoot) const;
};

/// Result of committing a genesis.
struct GenesisBlock {
    Header header;
    Hash stateRoot;
    /// The state the allocation was written through, committed: the first block may carry on
    /// with it (StateDB::carryOver) rather than read the allocation back from the store.
    std::unique_ptr<state::StateDB> state;
};

/// Checks the fork order, writes the allocation into a fresh state over `db` and commits it;
/// returns the genesis header carrying the state root. Fails without a "config".
Result<GenesisBlock> commitGenesis(const Genesis& genesis,
                                   const std::shared_ptr<state::Database>& db);

}  // namespace orvex::core
