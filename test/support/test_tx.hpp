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

/// Fee cap and tip of a test transaction (legacy and access-list ones pay `feeCap` as their
/// gas price).
struct TestFees {
    std::uint64_t feeCap = 1'000'000'000;
    std::uint64_t tip = 1;
};

inline core::Transaction signedTx(std::uint8_t key,
                                  std::uint64_t nonce,
                                  core::TxType type = core::TxType::DynamicFee,
                                  std::uint64_t chainId = 1,
                                  std::size_t dataLen = 0,
                                  TestFees fees = {}) {
    core::TxData d;
    d.type = type;
    d.chainId = uint256(chainId);
    d.nonce = nonce;
    const bool dynamic = type == core::TxType::DynamicFee || type == core::TxType::StableGas;
    d.gasTipCap = uint256(dynamic ? fees.tip : fees.feeCap);
    d.gasFeeCap = uint256(fees.feeCap);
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
