/*
 * Tests messageFromTransaction for each transaction type. Each one is signed with a fixed key
 * under a chain-1 London signer, turned into a message with base fee 7, and checked field by field
 * against the transaction; a second test checks that the error of a signer for another chain
 * passes through.
 */
#include "orvex/core/message.hpp"

#include <gtest/gtest.h>

#include "orvex/core/signer.hpp"
#include "orvex/crypto/secp256k1.hpp"

namespace orvex::core {
namespace {

const Hash kKey = Hash::fromRight(Bytes{0x45, 0xa9, 0x15, 0xe4});

// Legacy and access-list transactions get a tip equal to the fee cap, so their settled price is
// min(100 + 7, 100) = 100; legacy ones also drop the access list, and stable-gas ones get the
// token fields.
TxData baseTx(TxType type) {
    TxData d;
    d.type = type;
    d.chainId = uint256{1};
    d.nonce = 3;
    d.gas = 50'000;
    d.to = Address::fromRight(Bytes{0x0b});
    d.value = uint256{1000};
    d.data = {0x01, 0x02};
    d.gasTipCap = uint256{2};
    d.gasFeeCap = uint256{100};
    if (type == TxType::AccessList || type == TxType::Legacy)
        d.gasTipCap = d.gasFeeCap;
    d.accessList = {{Address::fromRight(Bytes{0x0c}), {Hash::fromRight(Bytes{0x01})}}};
    if (type == TxType::Legacy)
        d.accessList.clear();
    if (type == TxType::StableGas) {
        d.token = Address::fromRight(Bytes{0x0d});
        d.maxTokenAmt = uint256{77};
        d.permit = {0xaa};
        d.gasUnitsMax = 55'000;
    }
    return d;
}

TEST(Message, FromTransaction) {
    // The expected sender is derived from the signing key, independently of the signer under test.
    const Address sender = crypto::secretKeyToAddress(kKey).value();
    const uint256 baseFee{7};
    const struct {
        TxType type;
        uint256 wantPrice;  // with the base fee
    } cases[] = {
        {TxType::Legacy, uint256{100}},
        {TxType::AccessList, uint256{100}},
        {TxType::DynamicFee, uint256{9}},  // min(2 + 7, 100)
        {TxType::StableGas, uint256{9}},
    };
    const Signer signer = Signer::london(uint256{1});
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const Transaction tx = signTransaction(baseTx(c.type), signer, kKey).value();
        auto m = messageFromTransaction(tx, signer, &baseFee);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(m->from, sender);
        EXPECT_EQ(m->to, tx.to());
        EXPECT_EQ(m->nonce, 3u);
        EXPECT_EQ(m->gasLimit, 50'000u);
        EXPECT_EQ(m->value, uint256{1000});
        EXPECT_EQ(m->data, tx.data());
        EXPECT_EQ(m->accessList, tx.accessList());
        EXPECT_EQ(m->gasPrice, c.wantPrice);
        EXPECT_EQ(m->gasFeeCap, tx.gasFeeCap());
        EXPECT_EQ(m->gasTipCap, tx.gasTipCap());
        EXPECT_EQ(m->isStableGas, c.type == TxType::StableGas);
        if (c.type == TxType::StableGas) {
            EXPECT_EQ(m->stableGasToken, Address::fromRight(Bytes{0x0d}));
            EXPECT_EQ(m->stableGasMaxToken, uint256{77});
            EXPECT_EQ(m->stableGasPermit, Bytes{0xaa});
            EXPECT_EQ(m->stableGasGasUnitsMax, 55'000u);
        }
        // Without a base fee the price is the fee cap.
        EXPECT_EQ(messageFromTransaction(tx, signer, nullptr)->gasPrice, tx.gasFeeCap());
    }
}

TEST(Message, SignerErrorsPassThrough) {
    const Transaction tx =
        signTransaction(baseTx(TxType::DynamicFee), Signer::london(uint256{1}), kKey).value();
    // Signed for chain 1 but recovered with a chain-2 signer, the message fails with the signer's
    // chain-id error.
    auto m = messageFromTransaction(tx, Signer::london(uint256{2}), nullptr);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message.find("invalid chain id"), std::string::npos) << m.error().message;
}

}  // namespace
}  // namespace orvex::core
