#pragma once

#include <cstdint>

namespace orvex::evm {

/// Rule level of the EVM, selected per block by the chain configuration. Ordered: a later
/// revision includes every rule of the earlier ones.
enum class Revision : std::uint8_t {
    Frontier = 0,
    Homestead,
    TangerineWhistle,  // EIP-150
    SpuriousDragon,    // EIP-155/158/161/170
    Byzantium,
    Constantinople,
    Petersburg,
    Istanbul,
    Berlin,
    London,
};

inline constexpr int kNumRevisions = static_cast<int>(Revision::London) + 1;

}  // namespace orvex::evm
