#pragma once

// Which contracts play protocol roles. The program entry fills one value at start-up and the
// executor carries it in its chain configuration, so the engine never consults a global.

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

    void SetOrvexEmissionController(const Address& a) { emissionController = a; }
    void SetOrvexProtocolPaymaster(const Address& a) { protocolPaymaster = a; }
    void SetOrvexStableGasRegistry(const Address& a) { stableGasRegistry = a; }
    void SetOrvexFXOracle(const Address& a) { fxOracle = a; }
    void SetOrvexStableDirectory(const Address& a) { stableDirectory = a; }
    /// Replaces the token list as a whole.
    void SetOrvexSupportedGasTokens(std::vector<Address> tokens) {
        supportedGasTokens = std::move(tokens);
    }
};

}  // namespace orvex::core
