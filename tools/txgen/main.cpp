// txgen: signed raw transactions for end-to-end tests, so scripts need nothing but this tool.
//
//   txgen addr KEY                                     the key's address
//   txgen tx TYPE KEY NONCE CHAIN_ID [TO] [VALUE] [GAS] [FEE_CAP]
//                                                      raw transaction hex, then its hash
//   txgen txs TYPE KEY NONCE COUNT CHAIN_ID [TO] [VALUE] [GAS] [FEE_CAP]
//                                                      COUNT raw transactions at NONCE and on,
//                                                      one a line (for scripts that load a chain)
//
// KEY is a secret key in hex; TYPE is legacy, 1559 or 74 (stable gas); TO an address (default
// 0x…42), VALUE in wei (default 1), GAS (default 21000), FEE_CAP in gwei (default 2: the gas
// price of a legacy transaction); the tip is 1 wei.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/common/settings.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/core/transaction.hpp"

namespace {

using namespace orvex;

int usage() {
    std::fputs(
        "usage: txgen addr KEY\n"
        "       txgen tx legacy|1559|74 KEY NONCE CHAIN_ID [TO] [VALUE] [GAS] [FEE_CAP]\n"
        "       txgen txs legacy|1559|74 KEY NONCE COUNT CHAIN_ID [TO] [VALUE] [GAS] [FEE_CAP]\n",
        stderr);
    return 2;
}

std::optional<Hash> parseKey(const std::string& text) {
    auto b = fromHex(text);
    if (!b || b->empty() || b->size() > 32)
        return std::nullopt;
    return Hash::fromRight(*b);
}

std::optional<std::uint64_t> parseU64(const std::string& text) {
    auto v = parseDecimalInt64(text);
    if (!v || *v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // "txs" is "tx" with a count after the nonce; one transaction without it.
    std::optional<std::uint64_t> count;
    if (args.size() >= 5 && args[0] == "txs") {
        count = parseU64(args[4]);
        if (!count || *count > 1'000'000)
            return usage();
        args.erase(args.begin() + 4);
        args[0] = "tx";
    }
    if (args.size() == 2 && args[0] == "addr") {
        auto key = parseKey(args[1]);
        if (!key)
            return usage();
        core::TxData d;
        auto tx = core::signTransaction(d, core::Signer::homestead(), *key);
        if (!tx)
            return usage();
        auto from = core::Signer::homestead().sender(*tx);
        if (!from) {
            std::fprintf(stderr, "txgen: %s\n", from.error().message.c_str());
            return 1;
        }
        std::printf("%s\n", hexData(*from).c_str());
        return 0;
    }
    if (args.size() < 5 || args[0] != "tx")
        return usage();
    const std::string& type = args[1];
    auto key = parseKey(args[2]);
    auto nonce = parseU64(args[3]);
    auto chainId = parseU64(args[4]);
    if (!key || !nonce || !chainId)
        return usage();
    Address to;
    to[19] = 0x42;
    if (args.size() > 5)
        to = hexToAddress(args[5]);
    std::uint64_t value = 1, gas = 21000;
    if (args.size() > 6) {
        auto v = parseU64(args[6]);
        if (!v)
            return usage();
        value = *v;
    }
    if (args.size() > 7) {
        auto g = parseU64(args[7]);
        if (!g)
            return usage();
        gas = *g;
    }
    std::uint64_t feeCapGwei = 2;
    if (args.size() > 8) {
        auto f = parseU64(args[8]);
        if (!f)
            return usage();
        feeCapGwei = *f;
    }

    core::TxData d;
    d.chainId = uint256(*chainId);
    d.nonce = *nonce;
    d.gas = gas;
    d.to = to;
    d.value = uint256(value);
    d.gasFeeCap = uint256(feeCapGwei) * uint256(1'000'000'000);
    d.gasTipCap = uint256(1);
    core::Signer signer = core::Signer::london(uint256(*chainId));
    if (type == "legacy") {
        d.type = core::TxType::Legacy;
        d.gasTipCap = d.gasFeeCap;
        signer = core::Signer::eip155(uint256(*chainId));
    } else if (type == "1559") {
        d.type = core::TxType::DynamicFee;
    } else if (type == "74") {
        d.type = core::TxType::StableGas;
        d.token[19] = 0x77;
        d.maxTokenAmt = uint256(1'000'000);
        d.gasUnitsMax = gas;
    } else {
        return usage();
    }
    for (std::uint64_t i = 0; i < count.value_or(1); ++i) {
        core::TxData one = d;
        one.nonce = *nonce + i;
        auto tx = core::signTransaction(std::move(one), signer, *key);
        if (!tx) {
            std::fprintf(stderr, "txgen: %s\n", tx.error().message.c_str());
            return 1;
        }
        if (count)
            std::printf("%s\n", hexData(tx->encode()).c_str());
        else
            std::printf("%s\n%s\n", hexData(tx->encode()).c_str(), hexData(tx->hash()).c_str());
    }
    return 0;
}
