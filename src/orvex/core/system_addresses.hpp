#pragma once

// Engine-wide system addresses: which contracts play protocol roles. Set once at start-up,
// before any block or query is processed, then only read (no synchronisation).

#include <vector>

#include "orvex/common/bytes.hpp"

namespace orvex::core {

struct SystemAddresses {
    Address emissionController;  // the only caller allowed to mint through the native minter
    Address protocolPaymaster;   // prepays and settles stable gas
    Address stableGasRegistry;   // stored only
    Address fxOracle;            // stored only
    Address stableDirectory;     // stored only
    std::vector<Address> supportedGasTokens;  // stored only
};

void SetOrvexEmissionController(const Address& a);
void SetOrvexProtocolPaymaster(const Address& a);
void SetOrvexStableGasRegistry(const Address& a);
void SetOrvexFXOracle(const Address& a);
void SetOrvexStableDirectory(const Address& a);
/// Replaces the token list as a whole.
void SetOrvexSupportedGasTokens(std::vector<Address> tokens);

/// The current settings (zero addresses and an empty list when not configured).
const SystemAddresses& systemAddresses();

/// Back to the unconfigured state (tests).
void resetSystemAddresses();

}  // namespace orvex::core
