#include "orvex/core/signer.hpp"

#include <gtest/gtest.h>

#include "orvex/common/hex.hpp"
#include "orvex/core/chain_config.hpp"
#include "orvex/crypto/secp256k1.hpp"

namespace orvex::core {
namespace {

// The key the public Ethereum test suites fund.
const Hash kKey = hexToHash("45a915e4d060149eb4365960e6a7a45f334393093061116b197e3240065ff2d8");
const Address kKeyAddr = hexToAddress("a94f5374fce5edbc8e2a8697c15331677e6ebf0b");

TxData baseTx(TxType type, std::uint64_t chainId) {
    TxData d;
    d.type = type;
    d.chainId = type == TxType::Legacy ? 0 : chainId;
    d.nonce = 1;
    d.gasTipCap = 1;
    d.gasFeeCap = 10;
    if (type == TxType::Legacy || type == TxType::AccessList)
        d.gasTipCap = d.gasFeeCap;
    d.gas = 100000;
    d.to = hexToAddress("0x1000000000000000000000000000000000000001");
    d.value = 7;
    d.data = {1, 2, 3};
    if (type == TxType::Blob)
        d.blobHashes = {Hash{}};
    if (type == TxType::StableGas) {
        d.token = hexToAddress("0x2000000000000000000000000000000000000002");
        d.maxTokenAmt = 5000;
        d.permit = {9, 9};
        d.gasUnitsMax = 90000;
    }
    return d;
}

TEST(Signer, SignAndRecoverPerGeneration) {
    const uint256 id = 1337;
    const struct {
        Signer signer;
        TxType type;
        bool supported;
    } cases[] = {
        {Signer::frontier(), TxType::Legacy, true},
        {Signer::homestead(), TxType::Legacy, true},
        {Signer::eip155(id), TxType::Legacy, true},
        {Signer::berlin(id), TxType::Legacy, true},
        {Signer::berlin(id), TxType::AccessList, true},
        {Signer::berlin(id), TxType::DynamicFee, false},
        {Signer::berlin(id), TxType::StableGas, false},
        {Signer::eip155(id), TxType::StableGas, false},
        {Signer::london(id), TxType::DynamicFee, true},
        {Signer::london(id), TxType::StableGas, true},
        {Signer::london(id), TxType::Blob, false},
        {Signer::cancun(id), TxType::Blob, true},
        {Signer::cancun(id), TxType::StableGas, true},
        {Signer::cancun(id), TxType::Legacy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "signer " << static_cast<int>(c.signer.kind())
                                        << " type " << static_cast<int>(c.type));
        auto tx = signTransaction(baseTx(c.type, 1337), c.signer, kKey);
        if (!c.supported) {
            ASSERT_FALSE(tx.has_value());
            EXPECT_EQ(tx.error().message, kErrTxTypeNotSupported);
            // Also via sender() on a transaction signed by a later generation.
            auto later = signTransaction(baseTx(c.type, 1337), Signer::cancun(id), kKey);
            ASSERT_TRUE(later.has_value());
            auto s = c.signer.sender(*later);
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, kErrTxTypeNotSupported);
            continue;
        }
        ASSERT_TRUE(tx.has_value()) << tx.error().message;
        auto from = c.signer.sender(*tx);
        ASSERT_TRUE(from.has_value()) << from.error().message;
        EXPECT_EQ(*from, kKeyAddr);
        // Through the binary form too (no cache).
        auto decoded = Transaction::decode(tx->encode());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*c.signer.sender(*decoded), kKeyAddr);
        if (c.type == TxType::Legacy) {
            const bool eip155 = c.signer.kind() >= SignerKind::EIP155;
            EXPECT_EQ(tx->isProtected(), eip155);
            if (eip155) {
                EXPECT_EQ(tx->chainId(), id);
            }
        }
    }
}

TEST(Signer, ChainIdMismatch) {
    // Signed for chain 0 (accepted when signing), rejected on chain 5.
    const Signer zero = Signer::london(uint256{0});
    auto tx = signTransaction(baseTx(TxType::StableGas, 0), zero, kKey);
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    auto s = Signer::london(uint256{5}).sender(*tx);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "invalid chain id for signer: have 0 want 5");

    // A chain-0 type-74 transaction signed under a chain-5 signer: its own chain id is hashed.
    auto tx0 = signTransaction(baseTx(TxType::StableGas, 0), Signer::london(uint256{5}), kKey);
    ASSERT_TRUE(tx0.has_value());
    EXPECT_FALSE(Signer::london(uint256{5}).sender(*tx0).has_value());
    EXPECT_EQ(*Signer::london(uint256{0}).sender(*tx0), kKeyAddr);

    // Signing a typed transaction bound to another non-zero chain fails.
    auto other = signTransaction(baseTx(TxType::DynamicFee, 6), Signer::london(uint256{5}), kKey);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message, "invalid chain id for signer: have 6 want 5");

    // A protected legacy transaction from another chain.
    auto legacy = signTransaction(baseTx(TxType::Legacy, 0), Signer::eip155(uint256{1}), kKey);
    ASSERT_TRUE(legacy.has_value());
    auto ls = Signer::london(uint256{2}).sender(*legacy);
    ASSERT_FALSE(ls.has_value());
    EXPECT_EQ(ls.error().message, "invalid chain id for signer: have 1 want 2");
}

TEST(Signer, ChainZeroProtectedLegacy) {
    // V = 35/36: replay-protected for chain 0, signed over [..., 0, 0, 0].
    TxData d = baseTx(TxType::Legacy, 0);
    d.v = 35;
    const Signer zero = Signer::eip155(uint256{0});
    auto sig = crypto::sign(zero.hash(Transaction(d)), kKey);
    ASSERT_TRUE(sig.has_value());
    const Transaction tx = Transaction(d).withSignature(uint256{35u + sig->recid}, sig->r, sig->s);
    EXPECT_TRUE(tx.isProtected());
    EXPECT_EQ(*zero.sender(tx), kKeyAddr);
    EXPECT_EQ(Signer::london(uint256{1}).sender(tx).error().message,
              "invalid chain id for signer: have 0 want 1");
    // Frontier and Homestead read V raw: 35/36 is not a valid V there.
    EXPECT_EQ(Signer::homestead().sender(tx).error().message, kErrInvalidSig);
}

TEST(Signer, StableGasSignatureValues) {
    const Signer london = Signer::london(uint256{7});
    auto tx = signTransaction(baseTx(TxType::StableGas, 7), london, kKey);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(tx->v() == uint256{0} || tx->v() == uint256{1});

    // V = 27 in place of the parity is not a valid signature for a typed transaction.
    auto v27 = tx->withSignature(tx->v() + uint256{27}, tx->r(), tx->s());
    auto s = london.sender(v27);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, kErrInvalidSig);

    // High s is rejected.
    const uint256 n =
        *parseUint256("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    auto highS = tx->withSignature(tx->v() ^ uint256{1}, tx->r(), n - tx->s());
    EXPECT_EQ(london.sender(highS).error().message, kErrInvalidSig);

    // Changing only the permit changes both hashes and breaks the signature.
    TxData d = tx->inner();
    d.permit.push_back(0);
    const Transaction changed(d);
    EXPECT_NE(changed.hash(), tx->hash());
    EXPECT_NE(london.hash(changed), london.hash(*tx));
    auto other = london.sender(changed);
    EXPECT_TRUE(!other.has_value() || *other != kKeyAddr);

    // Wrong-size signatures are refused.
    EXPECT_FALSE(london.signatureValues(*tx, Bytes(64, 1)).has_value());
}

TEST(Signer, MakeSigner) {
    auto cfg = ChainConfig::parse(R"({"chainId": 9, "homesteadBlock": 1, "eip150Block": 2,
        "eip155Block": 3, "eip158Block": 3, "byzantiumBlock": 4, "constantinopleBlock": 4,
        "petersburgBlock": 4, "istanbulBlock": 4, "berlinBlock": 5, "londonBlock": 6,
        "shanghaiTime": 100, "cancunTime": 200})");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    const struct {
        std::uint64_t number, time;
        SignerKind kind;
    } cases[] = {
        {0, 0, SignerKind::Frontier}, {1, 0, SignerKind::Homestead}, {3, 0, SignerKind::EIP155},
        {5, 0, SignerKind::Berlin},   {6, 199, SignerKind::London},  {6, 200, SignerKind::Cancun},
        {5, 500, SignerKind::Berlin},  // time forks need London
    };
    for (const auto& c : cases) {
        const Signer s = makeSigner(*cfg, c.number, c.time);
        EXPECT_EQ(s.kind(), c.kind) << c.number << "/" << c.time;
        if (c.kind >= SignerKind::EIP155) {
            EXPECT_EQ(s.chainId(), uint256{9});
        }
    }
}

TEST(Signer, SenderCacheIsPerSigner) {
    auto tx = signTransaction(baseTx(TxType::Legacy, 0), Signer::homestead(), kKey);
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(*Signer::homestead().sender(*tx), kKeyAddr);
    // Cached under Homestead; the same transaction under Frontier still recovers correctly.
    EXPECT_EQ(*Signer::frontier().sender(*tx), kKeyAddr);
    // An unprotected legacy transaction is accepted by later signers, whatever their chain.
    EXPECT_EQ(*Signer::london(uint256{3}).sender(*tx), kKeyAddr);
}

// A sender known from an earlier recovery is taken only when the signer accepts the transaction.
TEST(Signer, AdoptSender) {
    const Address other = hexToAddress("0x3000000000000000000000000000000000000003");
    const Signer london5 = Signer::london(uint256{5});
    auto dyn = signTransaction(baseTx(TxType::DynamicFee, 5), london5, kKey);
    auto protectedLegacy = signTransaction(baseTx(TxType::Legacy, 0), Signer::eip155(uint256{5}), kKey);
    ASSERT_TRUE(dyn && protectedLegacy);
    auto low = signTransaction(baseTx(TxType::Legacy, 0), Signer::frontier(), kKey);
    ASSERT_TRUE(low.has_value());
    // The same signature on the other half of the curve: valid only before Homestead.
    const uint256 n =
        *parseUint256("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    const Transaction highSTx = low->withSignature(uint256{55} - low->v(), low->r(), n - low->s());
    struct Case {
        const char* name;
        const Transaction& tx;
        Signer signer;
        bool adopted;
    };
    const Case cases[] = {
        {"accepted type and chain", *dyn, london5, true},
        {"other chain id", *dyn, Signer::london(uint256{6}), false},
        {"type not yet supported", *dyn, Signer::berlin(uint256{5}), false},
        {"protected legacy, right chain", *protectedLegacy, Signer::berlin(uint256{5}), true},
        {"protected legacy before EIP-155", *protectedLegacy, Signer::homestead(), false},
        {"high s under Frontier", highSTx, Signer::frontier(), true},
        {"high s from Homestead on", highSTx, Signer::homestead(), false},
    };
    for (const auto& c : cases) {
        const Transaction tx(c.tx.inner());  // a fresh object: no sender cached yet
        EXPECT_EQ(c.signer.adoptSender(tx, other), c.adopted) << c.name;
        auto from = c.signer.sender(tx);
        if (c.adopted)
            EXPECT_TRUE(from && *from == other) << c.name;  // taken as given, not recovered again
        else
            EXPECT_TRUE(!from || *from != other) << c.name;
    }
    EXPECT_FALSE(london5.adoptSender(Transaction(dyn->inner()), Address{}));
}

}  // namespace
}  // namespace orvex::core
