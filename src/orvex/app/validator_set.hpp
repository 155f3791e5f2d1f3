#pragma once

// The consensus validator set as the on-chain registry lists it: decoding the registry's
// `getActiveValidators()` answer, the set built from it, and the differences CometBFT is told.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "orvex/abci_types/application.hpp"
#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

/// One element of the registry's answer (`IValidatorRegistry.ValidatorView`).
struct validatorRegistryView {
    Address Operator;
    Hash ConsensusKey;  // Ed25519 public key
    std::uint32_t Power = 0;
    BigInt Stake;
    std::uint64_t JoinedAt = 0;
    std::uint64_t JailUntil = 0;
    bool Unbonding = false;
    std::uint64_t UnbondingEndsAt = 0;
};

struct validatorEntry {
    Address operatorAddr;
    Hash consensusKey;
    Address tmAddress;  // CometBFT address of the key
    std::int64_t power = 0;
    BigInt stake;
    std::uint64_t joinedAt = 0;
    std::uint64_t jailUntil = 0;
    std::uint64_t unbondingEndsAt = 0;
};

/// Keyed by consensus key; ordered, so the updates built from it come in one fixed order.
using ValidatorSet = std::map<Hash, validatorEntry>;

/// Decodes the ABI encoding of one `ValidatorView[]` return value. Strict: only the canonical
/// encoding is accepted (offset 32, exactly the bytes the array needs, every field within its
/// type's range); anything else is an error and nothing is returned. Empty input is no
/// validators.
Result<std::vector<validatorRegistryView>> decodeValidatorViews(BytesView data);

/// The set of the elements with a non-zero power; a later element with the same consensus key
/// replaces an earlier one.
ValidatorSet validatorSetFromViews(const std::vector<validatorRegistryView>& views);

/// Updates that turn `oldSet` into `newSet`: new or re-powered keys with their power, missing
/// keys with power 0.
std::vector<abci::ValidatorUpdate> diffValidatorSets(const ValidatorSet& oldSet,
                                                     const ValidatorSet& newSet);

/// The CometBFT address of an Ed25519 public key: the first 20 bytes of its SHA-256.
std::optional<Address> tendermintAddressFromKey(const Hash& key);

}  // namespace orvex::app
