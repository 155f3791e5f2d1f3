#pragma once

// Test fixture for the executor: a genesis file written per test, test keys, signing, and a few
// hand-assembled contracts.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/core/system_addresses.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "orvex/exec/embedded_exec.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::exec::testing_support {

inline Bytes code(std::string_view hexNoSpaces) {
    std::string s;
    for (char c : hexNoSpaces)
        if (c != ' ')
            s.push_back(c);
    return fromHex(s).value();
}

inline Address contractAddr(std::uint8_t last) {
    Address a;
    a[0] = 0xc0;
    a[19] = last;
    return a;
}

inline Address lowAddr(std::uint16_t v) {
    Address a;
    a[18] = static_cast<std::uint8_t>(v >> 8);
    a[19] = static_cast<std::uint8_t>(v);
    return a;
}

inline Hash testKey(std::uint8_t i) {
    Hash h;
    h[31] = i;
    h[0] = 0x11;
    return h;
}

inline Address keyAddr(std::uint8_t i) {
    return crypto::secretKeyToAddress(testKey(i)).value();
}

inline Bytes word(const uint256& v) {
    Bytes out(32);
    v.toBigEndian(out.data());
    return out;
}

inline Bytes addrWord(const Address& a) {
    Bytes out(32, 0);
    std::memcpy(out.data() + 12, a.data(), 20);
    return out;
}

inline Bytes concat(std::initializer_list<BytesView> parts) {
    Bytes out;
    for (auto p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Contracts.
/// Returns GAS as a word.
inline const Bytes kGasReporter = code("5a 6000 52 6020 6000 f3");
/// Reverts with the 32-byte word 0x2a.
inline const Bytes kReverter = code("602a 6000 52 6020 6000 fd");
/// Returns BALANCE(calldata word 0).
inline const Bytes kBalanceReader = code("6000 35 31 6000 52 6020 6000 f3");
/// Returns [EXTCODESIZE(a), EXTCODEHASH(a)] for a = calldata word 0.
inline const Bytes kCodeProbe = code("6000 35 80 3b 6000 52 3f 6020 52 6040 6000 f3");
/// slot0 = BLOCKHASH(NUMBER - 1) + 1, slot1 = DIFFICULTY, slot2 = NUMBER.
inline const Bytes kBlockProbe = code("6001 43 03 40 6001 01 6000 55 44 6001 55 43 6002 55 00");
/// PUSH0 (not defined under the London rules).
inline const Bytes kPush0 = code("5f 00");
/// slot[calldata word 0] = calldata word 1.
inline const Bytes kStore = code("6020 35 6000 35 55 00");
/// Reward sink: slots 0-2 = argument words 0-2, slot3 = CALLVALUE, slot4 = selector.
inline const Bytes kRewardSink =
    code("6004 35 6000 55 6024 35 6001 55 6044 35 6002 55 34 6003 55 6000 35 60e0 1c 6004 55 00");

/// Test paymaster: reverts everything while slot 0xee is non-zero; else
/// slot[sel] = CALLDATASIZE, slot[sel + 1] = calldata word at 36, slot[sel + 2] =
/// keccak(calldata), slot 0xff += 1.
inline const Bytes kPaymaster = code(
    "60ee 54 15 600c 57 6000 6000 fd"  // 0x00-0x0b: revert while slot 0xee is set
    "5b"                               // 0x0c
    "36 6000 35 60e0 1c 55"            // slot[sel] = size
    "6024 35 6000 35 60e0 1c 6001 01 55"  // slot[sel+1] = word at 36
    "36 6000 6000 37 36 6000 20 6000 35 60e0 1c 6002 01 55"  // slot[sel+2] = keccak(calldata)
    "60ff 54 6001 01 60ff 55 00");

/// Caller of the native minter: copies the call data to memory, then measures GAS around
/// `op`(gas 10000, 0x0801, [value 0,] memory[0:CALLDATASIZE]); slot0 = success, slot1 = gas
/// spent between the two GAS readings.
inline Bytes minterCaller(std::uint8_t op) {
    const bool withValue = op == 0xf1 || op == 0xf2;
    std::string c = "36 6000 6000 37";  // CALLDATACOPY(0, 0, size)
    c += "5a";                          // g0
    c += "6000 6000 36 6000";           // retSize retOff argSize argOff
    if (withValue)
        c += "6000";                    // value
    c += "610801 612710";               // address, gas 10000
    char opHex[3];
    std::snprintf(opHex, sizeof opHex, "%02x", op);
    c += opHex;
    c += "5a 90 6000 55 90 03 6001 55 00";
    return code(c);
}

struct AllocEntry {
    uint256 balance;
    Bytes code;
    std::uint64_t nonce = 0;
    std::map<uint256, uint256> storage;
};

class ExecFixture : public testing::Test {
protected:
    static constexpr std::uint64_t kChainId = 1337;

    ExecFixture() {
        dir = std::filesystem::temp_directory_path() /
              ("orvex_exec_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::create_directories(dir);
    }
    ~ExecFixture() override {
        exec.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static int& counter() {
        static int n = 0;
        return n;
    }

    /// The genesis JSON for the current settings.
    std::string genesisJson() const {
        std::string j = R"({"config": {"chainId": )" + std::to_string(kChainId) +
                        R"(, "homesteadBlock": 0, "eip150Block": 0, "eip155Block": 0,
            "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0,
            "petersburgBlock": 0, "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": )" +
                        std::to_string(londonBlock) + extraConfig + "}, " +
                        R"("gasLimit": ")" + toHexQuantity(uint256{gasLimit}) +
                        R"(", "difficulty": "0x2a", "coinbase": ")" + hexData(genesisCoinbase.view()) +
                        "\"" + extraTop + R"(, "alloc": {)";
        bool first = true;
        for (const auto& [a, e] : alloc) {
            if (!first)
                j += ",";
            first = false;
            j += "\"" + hexData(a.view()) + R"(": {"balance": ")" + toHexQuantity(e.balance) + "\"";
            if (!e.code.empty())
                j += R"(, "code": ")" + hexData(e.code) + "\"";
            if (e.nonce != 0)
                j += R"(, "nonce": ")" + toHexQuantity(uint256{e.nonce}) + "\"";
            if (!e.storage.empty()) {
                j += R"(, "storage": {)";
                bool f2 = true;
                for (const auto& [k, v] : e.storage) {
                    if (!f2)
                        j += ",";
                    f2 = false;
                    j += "\"" + hexData(word(k)) + "\": \"" + hexData(word(v)) + "\"";
                }
                j += "}";
            }
            j += "}";
        }
        return j + "}}";
    }

    std::string writeGenesis() {
        const auto path = dir / "genesis.json";
        std::FILE* f = std::fopen(path.c_str(), "w");
        const std::string j = genesisJson();
        std::fwrite(j.data(), 1, j.size(), f);
        std::fclose(f);
        return path.string();
    }

    void start() {
        ExecConfig c;
        c.GenesisPath = writeGenesis();
        c.ApplyLog = applyLog;
        c.System = system;
        auto e = EmbeddedExec::NewEmbeddedExec(c);
        ASSERT_TRUE(e.has_value()) << e.error().message;
        exec = std::move(*e);
    }

    core::Signer signer() const { return core::Signer::london(uint256{kChainId}); }

    core::Transaction sign(core::TxData d, std::uint8_t key) const {
        if (d.type != core::TxType::Legacy)
            d.chainId = uint256{kChainId};
        return core::signTransaction(std::move(d), signer(), testKey(key)).value();
    }

    /// A legacy transfer (gas price 2 gwei).
    core::Transaction transfer(std::uint8_t key, std::uint64_t nonce, const Address& to,
                               std::uint64_t value, std::uint64_t gas = 21000) const {
        core::TxData d;
        d.type = core::TxType::Legacy;
        d.nonce = nonce;
        d.gasFeeCap = d.gasTipCap = uint256{2'000'000'000};
        d.gas = gas;
        d.to = to;
        d.value = uint256{value};
        return sign(d, key);
    }

    core::Transaction callTx(std::uint8_t key, std::uint64_t nonce, const Address& to, Bytes data,
                             std::uint64_t gas = 200000) const {
        core::TxData d;
        d.type = core::TxType::DynamicFee;
        d.nonce = nonce;
        d.gasTipCap = uint256{1'000'000'000};
        d.gasFeeCap = uint256{10'000'000'000};
        d.gas = gas;
        d.to = to;
        d.data = std::move(data);
        return sign(d, key);
    }

    /// The last committed state, opened the way a reader does.
    std::unique_ptr<state::StateDB> committed() const {
        const StateSnapshot s = exec->stateSnapshot();
        return state::StateDB::open(s.stateDB, s.lastRoot).value();
    }

    std::filesystem::path dir;
    std::uint64_t londonBlock = 0;
    std::uint64_t gasLimit = 30'000'000;
    std::string extraConfig;  // appended inside "config", starting with ", "
    std::string extraTop;     // appended after the top-level fields, starting with ", "
    Address genesisCoinbase = contractAddr(0xcb);
    std::map<Address, AllocEntry> alloc;
    core::SystemAddresses system;  // given to the next start()
    bool applyLog = false;
    std::unique_ptr<EmbeddedExec> exec;
};

}  // namespace orvex::exec::testing_support
