#pragma once

#include <array>
#include <cstddef>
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

/// `make(rev)` for every revision, indexed by revision: the per-revision tables built at compile
/// time.
template <typename Make>
constexpr auto perRevision(Make make) {
    std::array<decltype(make(Revision::Frontier)), kNumRevisions> all{};
    for (int r = 0; r < kNumRevisions; ++r)
        all[static_cast<std::size_t>(r)] = make(static_cast<Revision>(r));
    return all;
}

}  // namespace orvex::evm
