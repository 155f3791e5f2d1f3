/*
 * Tests that the embedded contract interfaces load with the expected signatures and selectors, and
 * that `contractAbis()` hands back one stored object on every call. It then tests `parseAbi` on
 * its own: which entries count as functions, how nested tuple components are spelled into the
 * canonical signature, and which malformed documents are refused.
 */
#include "orvex/app/contract_abi.hpp"

#include <gtest/gtest.h>

#include "orvex/crypto/keccak.hpp"

namespace orvex::app {
namespace {

// Computes the expected selector independently: the first four bytes of the Keccak-256 hash of the
// canonical signature text.
std::array<std::uint8_t, 4> selector(std::string_view sig) {
    const Hash h = crypto::keccak256(asBytes(sig));
    return {h[0], h[1], h[2], h[3]};
}

TEST(ContractAbi, EmbeddedInterfacesLoad) {
    auto abis = loadContractAbis();
    ASSERT_TRUE(abis) << abis.error().message;
    EXPECT_EQ(abis->sentinelDeposit.signature, "deposit(uint256,uint256,uint256)");
    EXPECT_EQ(abis->validatorDeposit.signature, "deposit(address,uint64)");
    EXPECT_EQ(abis->getActiveValidators.signature, "getActiveValidators()");
    EXPECT_EQ(abis->getActiveValidators.outputs,
              std::vector<std::string>{std::string(kValidatorViewArrayType)});
    EXPECT_EQ(abis->getActiveValidators.selector, selector("getActiveValidators()"));
    EXPECT_EQ(abis->validatorDeposit.selector, selector("deposit(address,uint64)"));
    // Equal addresses show that the parsed interfaces are built once and the same instance is
    // returned each time.
    EXPECT_EQ(&contractAbis(), &contractAbis());
}

TEST(ContractAbi, Parse) {
    auto fns = parseAbi(R"([
        {"type": "event", "name": "Deposited", "inputs": []},
        {"name": "noType", "inputs": [{"type": "uint8"}]},
        {"type": "function", "name": "f",
         "inputs": [{"type": "tuple[2]", "components": [{"type": "bytes"},
                    {"type": "tuple", "components": [{"type": "int8"}]}]}, {"type": "bool"}]}
    ])");
    ASSERT_TRUE(fns) << fns.error().message;
    // The event entry is dropped. The entry with no "type" member is still kept as a function, so
    // two of the three entries remain.
    ASSERT_EQ(fns->size(), 2u);
    EXPECT_EQ((*fns)[0].signature, "noType(uint8)");
    // A "tuple[2]" input is spelled as its components in parentheses, followed by the array
    // suffix. Components nest recursively, so the inner "tuple" becomes "(int8)".
    EXPECT_EQ((*fns)[1].signature, "f((bytes,(int8))[2],bool)");

    // Refused cases: empty text, an object instead of an array, a non-object entry, a function
    // without a name, "inputs" that is not an array, an input without a type, and a tuple without
    // components.
    for (const char* bad : {"", "{}", "[1]", R"([{"type": "function"}])",
                            R"([{"type": "function", "name": "g", "inputs": {}}])",
                            R"([{"type": "function", "name": "g", "inputs": [{"name": "x"}]}])",
                            R"([{"name": "g", "inputs": [{"type": "tuple"}]}])"})
        EXPECT_FALSE(parseAbi(bad)) << bad;
}

}  // namespace
}  // namespace orvex::app
