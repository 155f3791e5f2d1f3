/*
 * Tests StateHost over a fresh in-memory state. The two address derivations are checked against
 * fixed vectors; code deposit, collisions, reverts, value transfer, precompile dispatch and
 * EIP-161 existence are checked through the host's call path. Env funds a creator at nonce 1, so
 * each test's first CREATE lands at createAddress(kCreator, 1), and its helpers send depth-1
 * messages from that creator.
 */
#include "orvex/evm/state_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::evm {
namespace {

Address hexAddr(std::string_view h) {
    return Address::fromRight(fromHex(h).value());
}

Bytes code(std::string_view h) {
    return fromHex(h).value();
}

const Address kCreator = hexAddr("0x00000000000000000000000000000000c0ffee01");
const Address kOther = hexAddr("0x00000000000000000000000000000000c0ffee02");

/// A host over a fresh state holding a funded creator.
struct Env {
    // Members are built in declaration order (db, st, vm, then host), so the host's references to
    // *st and vm point at objects already built; the empty BlockHashFn makes blockHash answer the
    // zero hash.
    explicit Env(Revision rev = Revision::London)
        : db(std::make_shared<state::Database>()),
          st(state::StateDB::open(db, state::kEmptyRoot).value()),
          host(*st, vm, rev, TxContext{}, {}) {
        // Nonce 1 fixes where the first CREATE lands, and a balance of 1,000,000 covers the value
        // every test sends.
        st->setBalance(kCreator, uint256{1'000'000});
        st->setNonce(kCreator, 1);
    }

    // The recipient is left unset, because createFrame derives the address from the creator's
    // nonce.
    CallResult create(BytesView initCode, std::int64_t gas, uint256 value = {}) {
        Message m;
        m.kind = CallKind::Create;
        m.depth = 1;
        m.gas = gas;
        m.sender = kCreator;
        m.input = initCode;
        m.value = value;
        return host.call(m);
    }

    // Recipient and code address are the same, so the call runs the target's own code.
    CallResult callTo(const Address& to, BytesView input, std::int64_t gas, uint256 value = {}) {
        Message m;
        m.kind = CallKind::Call;
        m.depth = 1;
        m.gas = gas;
        m.sender = kCreator;
        m.recipient = to;
        m.codeAddress = to;
        m.input = input;
        m.value = value;
        return host.call(m);
    }

    std::shared_ptr<state::Database> db;
    std::unique_ptr<state::StateDB> st;
    VM vm;
    StateHost host;
};

TEST(StateHost, CreateAddress) {
    const Address sender = hexAddr("0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0");
    const struct {
        std::uint64_t nonce;
        const char* want;
    } cases[] = {
        {0, "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d"},
        {1, "0x343c43a37d37dff08ae8c4a11544c718abb4fcf8"},
        {2, "0xf778b86fa74e846c4f0a1fbd1335fe81c00a0c91"},
        {3, "0xfffd933a0bc612844eaf0c6fe3e5b8e9b6c1d19c"},
    };
    // The nonce is streamed into the failure message to name the case.
    for (const auto& c : cases)
        EXPECT_EQ(hexData(StateHost::createAddress(sender, c.nonce).view()), c.want) << c.nonce;
}

TEST(StateHost, Create2Address) {
    // The worked examples of EIP-1014.
    const struct {
        const char* sender;
        const char* salt;
        const char* initCode;
        const char* want;
    } cases[] = {
        {"0x0000000000000000000000000000000000000000", "0x00", "0x00",
         "0x4d1a2e2bb4f88f0250f26ffff098b0b30b26bf38"},
        {"0xdeadbeef00000000000000000000000000000000", "0x00", "0x00",
         "0xb928f69bb1d91cd65274e3c79d8986362984fda3"},
        {"0x00000000000000000000000000000000deadbeef", "0xcafebabe", "0xdeadbeef",
         "0x60f3f640a8508fc6a86d45df051962668e1e8ac7"},
        {"0x0000000000000000000000000000000000000000", "0x00", "0x",
         "0xe33c0c7f7df4809055c3eba6c09cfe4baf1bd9e0"},
    };
    for (const auto& c : cases) {
        // The salt is read as a big-endian number, so a short salt is zero-filled on the left to
        // 32 bytes.
        const uint256 salt = uint256::fromBigEndian(fromHex(c.salt).value());
        EXPECT_EQ(hexData(StateHost::create2Address(hexAddr(c.sender), salt, code(c.initCode))
                              .view()),
                  c.want);
    }
}

// Deposit rules as the host applies them to the state.
TEST(StateHost, CodeDeposit) {
    const struct {
        const char* name;
        Revision rev;
        const char* initCode;
        std::int64_t gas;
        StatusCode status;
        std::size_t codeSize;
    } cases[] = {
        // MSTORE8(0, 0xef); RETURN(0, 1)
        {"EfPrefixLondon", Revision::London, "60ef60005360016000f3", 100'000,
         StatusCode::ContractValidationFailure, 0},
        {"EfPrefixBerlin", Revision::Berlin, "60ef60005360016000f3", 100'000,
         StatusCode::Success, 1},
        // RETURN(0, 0x6000) and RETURN(0, 0x6001)
        {"MaxSize", Revision::London, "6160006000f3", 6'000'000, StatusCode::Success, 0x6000},
        {"OverMaxSize", Revision::London, "6160016000f3", 6'000'000,
         StatusCode::ContractValidationFailure, 0},
        // RETURN(0, 100) with too little gas left for 200 per byte
        {"DepositOutOfGas", Revision::London, "60646000f3", 10'000, StatusCode::OutOfGas, 0},
        {"DepositOutOfGasFrontier", Revision::Frontier, "60646000f3", 10'000,
         StatusCode::Success, 0},
    };
    // Each case gets a fresh Env at its revision and sends a value of 7; the nonce reaches 2 in
    // every case because createFrame raises it outside the snapshot.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env(c.rev);
        const Bytes init = code(c.initCode);
        const Address addr = StateHost::createAddress(kCreator, 1);
        const CallResult r = env.create(init, c.gas, uint256{7});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(env.st->getNonce(kCreator), 2u);
        if (c.status == StatusCode::Success) {
            EXPECT_EQ(r.createAddress, addr);
            // In the Frontier deposit case the creation still succeeds, with code size 0, though
            // 100 bytes at 200 each need 20,000 gas, more than the 10,000 the frame started with.
            EXPECT_EQ(env.st->getCodeSize(addr), c.codeSize);
            EXPECT_EQ(env.st->getBalance(addr), uint256{7});
            EXPECT_EQ(env.st->getNonce(addr), c.rev >= Revision::SpuriousDragon ? 1u : 0u);
        } else {
            // Failures end with zero gas, no account at the address and the 7 back with the
            // creator.
            EXPECT_EQ(r.gasLeft, 0);
            EXPECT_FALSE(env.st->exists(addr));
            EXPECT_EQ(env.st->getBalance(kCreator), uint256{1'000'000});
        }
    }
}

TEST(StateHost, CreateCollisionConsumesAllGas) {
    Env env;
    const Address addr = StateHost::createAddress(kCreator, 1);
    // A nonce on the target is enough for collides() to answer true, with no code or storage.
    env.st->setNonce(addr, 1);
    const CallResult r = env.create(code("00"), 50'000);
    EXPECT_NE(r.status, StatusCode::Success);
    EXPECT_EQ(r.gasLeft, 0);
    // The creator's nonce is used up anyway, while the target keeps its state.
    EXPECT_EQ(env.st->getNonce(kCreator), 2u);
    EXPECT_EQ(env.st->getNonce(addr), 1u);
}

TEST(StateHost, RevertedCreationKeepsItsGasAndOutput) {
    Env env;
    // MSTORE8(0, 0x2a); REVERT(0, 1)
    const CallResult r = env.create(code("602a60005360016000fd"), 50'000, uint256{9});
    EXPECT_EQ(r.status, StatusCode::Revert);
    // Revert is the only failure that keeps gas and output, and the value of 9 returns to the
    // creator.
    EXPECT_GT(r.gasLeft, 0);
    EXPECT_EQ(r.output, Bytes{0x2a});
    EXPECT_EQ(env.st->getBalance(kCreator), uint256{1'000'000});
}

TEST(StateHost, CallsTransferValueAndRevert) {
    Env env;
    // A value-less call to a missing account leaves it missing.
    CallResult r = env.callTo(kOther, {}, 1000);
    EXPECT_EQ(r.status, StatusCode::Success);
    EXPECT_EQ(r.gasLeft, 1000);
    EXPECT_FALSE(env.st->exists(kOther));

    // Value creates it.
    r = env.callTo(kOther, {}, 1000, uint256{5});
    EXPECT_EQ(r.status, StatusCode::Success);
    EXPECT_EQ(env.st->getBalance(kOther), uint256{5});

    // A failing callee gets nothing and its frame's gas is gone.
    env.st->setCode(kOther, code("fe"));
    r = env.callTo(kOther, {}, 1000, uint256{5});
    EXPECT_EQ(r.status, StatusCode::InvalidInstruction);
    EXPECT_EQ(r.gasLeft, 0);
    EXPECT_EQ(env.st->getBalance(kOther), uint256{5});
    EXPECT_EQ(env.st->getBalance(kCreator), uint256{1'000'000 - 5});
}

TEST(StateHost, DispatchesPrecompiles) {
    Env env;
    const Address identity = hexAddr("0x04");
    const Bytes input = {'a', 'b', 'c'};
    CallResult r = env.callTo(identity, input, 100);
    EXPECT_EQ(r.status, StatusCode::Success);
    EXPECT_EQ(r.output, input);
    // The identity precompile charges 15 plus 3 per 32-byte word; 3 bytes are one word, so the
    // charge is 18.
    EXPECT_EQ(r.gasLeft, 100 - 18);

    // With 10 gas, below the 18 needed, the precompile fails and undoFailedFrame zeroes the gas.
    r = env.callTo(identity, input, 10);
    EXPECT_EQ(r.status, StatusCode::PrecompileFailure);
    EXPECT_EQ(r.gasLeft, 0);

    EXPECT_TRUE(env.host.isPrecompile(hexAddr("0x09")));
    EXPECT_FALSE(env.host.isPrecompile(hexAddr("0x0a")));
    // London's standard set is 0x01 through 0x09, nine addresses.
    EXPECT_EQ(env.host.precompileAddresses().size(), 9u);

    // Warm by address, though no transaction put them into the access list.
    EXPECT_EQ(env.host.accessAccount(hexAddr("0x01")), AccessStatus::Warm);
    EXPECT_EQ(env.host.accessAccount(hexAddr("0x09")), AccessStatus::Warm);
    // A non-precompile is cold on first access and warm once it has been inserted.
    EXPECT_EQ(env.host.accessAccount(hexAddr("0x0a")), AccessStatus::Cold);
    EXPECT_EQ(env.host.accessAccount(hexAddr("0x0a")), AccessStatus::Warm);
}

TEST(StateHost, ExistenceAndCodeHashFollowEip161) {
    Env env;
    env.st->setBalance(kOther, uint256{});  // exists, empty
    EXPECT_FALSE(env.host.accountExists(kOther));
    // Empty, so it does not exist under EIP-161 and its code hash is zero; the funded creator has
    // the empty-code hash.
    EXPECT_TRUE(env.host.getCodeHash(kOther).isZero());
    EXPECT_TRUE(env.host.accountExists(kCreator));
    EXPECT_EQ(env.host.getCodeHash(kCreator), state::kEmptyCodeHash);
}

}  // namespace
}  // namespace orvex::evm
