#pragma once

// Test helper: signed transactions of each type from small fixed keys.

#include "orvex/core/signer.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex::app::testing {

inline Hash testKey(std::uint8_t n) {
    Hash k;
    k[31] = n;
    return k;
}

inline core::Transaction signedTx(std::uint8_t key,
                                  std::uint64_t nonce,
                                  core::TxType type = core::TxType::DynamicFee,
                                  std::uint64_t chainId = 1,
                                  std::size_t dataLen = 0) {
    core::TxData d;
    d.type = type;
    d.chainId = uint256(chainId);
    d.nonce = nonce;
    d.gasTipCap = uint256(1);
    d.gasFeeCap = uint256(1'000'000'000);
    d.gas = 21000 + 16 * dataLen;
    Address to;
    to[19] = 0x42;
    d.to = to;
    d.value = uint256(1);
    d.data.assign(dataLen, 0x11);
    const core::Signer signer = type == core::TxType::Legacy
                                    ? core::Signer::eip155(uint256(chainId))
                                    : core::Signer::london(uint256(chainId));
    auto tx = core::signTransaction(std::move(d), signer, testKey(key));
    return std::move(*tx);
}

inline Address testAddress(std::uint8_t key) {
    auto tx = signedTx(key, 0);
    return *core::Signer::london(uint256(1)).sender(tx);
}

}  // namespace orvex::app::testing
