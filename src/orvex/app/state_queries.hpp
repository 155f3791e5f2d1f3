#pragma once

// Records answered by the state accessors of OrvexApp (account proofs), and the proof-key
// reader they share with the gateway.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/core/header.hpp"
#include "orvex/core/transaction.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::app {

/// One requested storage slot of an account proof.
struct storageProofResult {
    std::string Key;                 // the key as the client wrote it, normalised (see decodeProofKey)
    BigInt Value;                    // the slot's 32-byte content as an unsigned number
    std::vector<std::string> Proof;  // "0x" + hex of each node, root first; empty without storage
};

/// Account proof with its storage proofs, read at the last committed root.
struct accountProofResult {
    Address address;
    std::vector<std::string> AccountProof;
    BigInt Balance;
    Hash CodeHash;     // zero for a missing account
    std::uint64_t Nonce = 0;
    Hash StorageHash;  // zero for a missing account
    std::vector<storageProofResult> StorageProof;
};

/// A storage key as clients write it: optional "0x"/"0X", any number of digits up to 64 (an
/// odd count gets a leading zero), right-aligned in 32 bytes.
struct ProofKey {
    std::size_t length = 0;  // bytes the client supplied
    Hash key;
};
Result<ProofKey> decodeProofKey(std::string_view text);

/// How a proof echoes the key: 64 digits when the client gave 32 bytes, else a hex quantity.
std::string proofKeyText(const ProofKey& k);

/// The block a state read or call is answered at, as a client names it.
struct BlockRef {
    enum class Kind : std::uint8_t { Latest, Earliest, Safe, Finalized, Number, Hash };
    Kind kind = Kind::Latest;
    std::uint64_t number = 0;  // Kind::Number
    Hash hash;                 // Kind::Hash
    /// EIP-1898: the hash must name a block of the canonical chain (every held block does: the
    /// chain has instant finality and no side chains).
    bool requireCanonical = false;
};

/// The state a block committed, opened privately for one reader, with the header calls run in.
struct StateAtBlock {
    std::unique_ptr<state::StateDB> state;
    Hash root;
    std::optional<core::Header> header;
    std::uint64_t height = 0;
};

struct blockRecord;

/// The header calls at a past block run in, rebuilt from its record: what the EVM can read of
/// a block (number, time, gas limit, base fee, coinbase) is all the record needs to give.
core::Header headerOf(const blockRecord& b);

/// Answer of eth_createAccessList.
struct AccessListResult {
    core::AccessList accessList;
    std::uint64_t gasUsed = 0;
    std::string error;  // why the call failed with that list; empty when it did not
};

/// Text of the answer for a block whose committed state is no longer held.
std::string historicalStateUnavailable(std::uint64_t height);

/// Gas of an eth_call that names none.
inline constexpr std::uint64_t kDefaultCallGas = 15'000'000;

/// The tip added to the latest base fee by the gas price (1 gwei).
inline constexpr std::uint64_t kGasPriceTip = 1'000'000'000;
/// Answer of the gas estimate when no trial can run or even the block gas limit fails.
inline constexpr std::uint64_t kDefaultGasEstimate = 200'000;

}  // namespace orvex::app
