#pragma once
// What the block benchmarks share: deterministic keys and recipients, a hand-assembled ERC-20,
// the London genesis around an allocation, and signed transfers.

#include <cstdio>
#include <string>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/core/signer.hpp"

namespace orvex::bench {

inline constexpr std::uint64_t kChainId = 1337;

/// transfer(address to, uint256 amount), hand-assembled. Balances live at slot = holder
/// address; emits Transfer(from, to, amount) and returns true; reverts on a short balance.
///   00 PUSH1 4 CALLDATALOAD            to
///   03 PUSH1 36 CALLDATALOAD           amount
///   06 CALLER SLOAD                    balance of the sender
///   08 DUP2 DUP2 LT PUSH1 0x4d JUMPI   short balance: revert
///   0d DUP2 SWAP1 SUB CALLER SSTORE    sender -= amount
///   12 DUP2 SLOAD DUP2 ADD DUP3 SSTORE to += amount
///   18 PUSH1 0 MSTORE CALLER PUSH32 Transfer-topic PUSH1 32 PUSH1 0 LOG3
///   42 PUSH1 1 PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN
///   4d JUMPDEST PUSH1 0 DUP1 REVERT
inline constexpr const char* kErc20Hex =
    "600435" "602435" "3354" "818110" "604d57" "819003" "3355" "8154" "8101" "8255"
    "600052" "33"
    "7fddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"
    "60206000a3"
    "6001600052" "60206000f3"
    "5b600080fd";

inline Address tokenAddr() {
    Address a;
    a[0] = 0xe2;
    a[19] = 0x20;
    return a;
}

/// Secret key of sender i.
inline Hash key(int i) {
    Hash h;
    h[0] = 0x42;
    h[30] = static_cast<std::uint8_t>(i >> 8);
    h[31] = static_cast<std::uint8_t>(i);
    return h;
}

inline Address recipient(int i) {
    Address a;
    a[0] = 0xee;
    a[18] = static_cast<std::uint8_t>(i >> 8);
    a[19] = static_cast<std::uint8_t>(i);
    return a;
}

/// An address as a 32-byte word in hex, with "0x".
inline std::string word(const Address& a) {
    return "0x000000000000000000000000" + hexData(a.view()).substr(2);
}

/// A genesis with every fork through London at block 0 around `alloc` (the members of the
/// "alloc" object, without braces).
inline std::string londonGenesis(const std::string& alloc, std::string_view gasLimit) {
    return R"({"config": {"chainId": 1337, "homesteadBlock": 0, "eip150Block": 0,
            "eip155Block": 0, "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
            "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0},
            "gasLimit": ")" +
           std::string(gasLimit) + R"(", "difficulty": "0x1",
            "coinbase": "0x00000000000000000000000000000000000000cb", "alloc": {)" +
           alloc + "}}";
}

/// The allocation of `senders` funded in native coin and holding tokens of kErc20Hex.
template <class Senders>
std::string erc20Alloc(const Senders& senders) {
    std::string alloc;
    std::string storage;
    for (const Address& s : senders) {
        alloc += "\"" + hexData(s.view()) + R"(": {"balance": "0x56bc75e2d63100000"},)";
        storage += std::string(storage.empty() ? "" : ",") + "\"" + word(s) + R"(": "0x3b9aca00")";
    }
    return alloc + "\"" + hexData(tokenAddr().view()) + R"(": {"balance": "0x0", "code": "0x)" +
           kErc20Hex + R"(", "storage": {)" + storage + "}}";
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

/// Sender i's EIP-1559 transfer at nonce 0: 7 tokens of kErc20Hex, or 7 wei.
inline Bytes signedTransfer(int i, bool erc20) {
    core::TxData d;
    d.type = core::TxType::DynamicFee;
    d.chainId = uint256{kChainId};
    d.gasTipCap = uint256{1'000'000'000};
    d.gasFeeCap = uint256{10'000'000'000};
    if (erc20) {
        d.gas = 100000;
        d.to = tokenAddr();
        d.data = fromHex("a9059cbb" + word(recipient(i)).substr(2) +
                         "0000000000000000000000000000000000000000000000000000000000000007")
                     .value();
    } else {
        d.gas = 21000;
        d.to = recipient(i);
        d.value = uint256{7};
    }
    return core::signTransaction(d, core::Signer::london(uint256{kChainId}), key(i))
        .value()
        .encode();
}

}  // namespace orvex::bench
