// Randomised decoding: mutated valid encodings and random bytes must be either rejected with a
// message or accepted in canonical form (re-encoding gives the input back). Bounded and seeded.

#include <gtest/gtest.h>

#include <random>

#include "orvex/core/transaction.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::core {
namespace {

std::vector<Bytes> seeds() {
    TxData legacy;
    legacy.nonce = 300;
    legacy.gasTipCap = legacy.gasFeeCap = 1000000007;
    legacy.gas = 21000;
    legacy.to = Address::fromRight(Bytes{0x12, 0x34});
    legacy.value = 1;
    legacy.data = Bytes(60, 0xab);
    legacy.v = 38;
    legacy.r = ~uint256{} >> 3;
    legacy.s = 12345;

    TxData al = legacy;
    al.type = TxType::AccessList;
    al.chainId = 1;
    al.v = 1;
    al.accessList = {
        AccessTuple{Address::fromRight(Bytes{1}), {Hash{}, Hash::fromRight(Bytes{5})}}};

    TxData dyn = al;
    dyn.type = TxType::DynamicFee;
    dyn.gasTipCap = 3;
    dyn.to.reset();

    TxData blob = al;
    blob.type = TxType::Blob;
    blob.blobHashes = {Hash::fromRight(Bytes{1})};

    TxData sg = dyn;
    sg.type = TxType::StableGas;
    sg.token = Address::fromRight(Bytes{7});
    sg.maxTokenAmt = 77;
    sg.permit = Bytes(70, 0x01);
    sg.gasUnitsMax = 5;

    std::vector<Bytes> out;
    for (const TxData& d : {legacy, al, dyn, blob, sg})
        out.push_back(Transaction(d).encode());
    return out;
}

void checkOne(const Bytes& input, std::size_t& accepted) {
    auto tx = Transaction::decode(input);
    if (!tx) {
        ASSERT_FALSE(tx.error().message.empty());
        return;
    }
    ++accepted;
    ASSERT_EQ(tx->encode(), input);
    ASSERT_EQ(tx->hash(), crypto::keccak256(input));
    ASSERT_EQ(tx->size(), input.size());
}

TEST(TransactionRandom, MutatedAndRandomInputs) {
    std::mt19937_64 rng(20261215);
    const auto base = seeds();
    std::size_t accepted = 0;
    constexpr int kRounds = 200000;
    for (int i = 0; i < kRounds; ++i) {
        Bytes b = base[static_cast<std::size_t>(i) % base.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !b.empty(); ++e) {
            const std::size_t pos = rng() % b.size();
            switch (rng() % 5) {
                case 0:  // flip a byte
                    b[pos] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:  // truncate
                    b.resize(pos);
                    break;
                case 2:  // insert a byte
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos),
                             static_cast<std::uint8_t>(rng()));
                    break;
                case 3:  // erase a byte
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos));
                    break;
                default:  // bump a length prefix style byte
                    b[pos] = static_cast<std::uint8_t>(b[pos] + 1);
                    break;
            }
        }
        checkOne(b, accepted);
        if (HasFatalFailure())
            return;
    }
    // Purely random inputs, with a type byte in front half of the time.
    for (int i = 0; i < 50000; ++i) {
        Bytes b(rng() % 96);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        if (!b.empty() && (rng() & 1))
            b[0] = static_cast<std::uint8_t>(rng() % 5);
        checkOne(b, accepted);
        if (HasFatalFailure())
            return;
    }
    // Some mutations keep the transaction valid (a byte inside data or a signature).
    EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace orvex::core
