/*
 * Turns JSON ABI fragments into function records and checks that three contract calls have the
 * expected shape. parseAbi reads a JSON array, keeps the function entries, flattens each parameter
 * with canonicalType (tuples become parenthesised component lists), then builds the signature and
 * takes its first four keccak256 bytes as the selector. loadFunction looks one function up by name
 * in an embedded ABI and compares its signature and outputs with what the caller expects.
 * contractAbis loads all three once, on first call, and ends the process if any of them does not
 * match.
 */
#include "orvex/app/contract_abi.hpp"

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "orvex/common/log.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

// loadContractAbis requires this deposit to read as deposit(uint256,uint256,uint256) with no
// outputs.
constexpr std::string_view kSentinelRewardsAbi = R"([
  {"type": "function", "name": "deposit", "stateMutability": "payable", "outputs": [],
   "inputs": [{"name": "blockHeight", "type": "uint256"},
              {"name": "totalFees", "type": "uint256"},
              {"name": "sentinelShare", "type": "uint256"}]}
])";

// Must yield deposit(address,uint64) with no outputs.
constexpr std::string_view kValidatorRewardsAbi = R"([
  {"type": "function", "name": "deposit", "stateMutability": "payable", "outputs": [],
   "inputs": [{"name": "validator", "type": "address"},
              {"name": "unlockAt", "type": "uint64"}]}
])";

// The tuple[] output flattens to one parenthesised list of the eight component types followed by
// [], which loadContractAbis compares as a string with kValidatorViewArrayType.
constexpr std::string_view kValidatorRegistryAbi = R"([
  {"type": "function", "name": "getActiveValidators", "stateMutability": "view", "inputs": [],
   "outputs": [{"name": "", "type": "tuple[]",
                "internalType": "struct IValidatorRegistry.ValidatorView[]",
                "components": [{"name": "operator", "type": "address"},
                               {"name": "consensusKey", "type": "bytes32"},
                               {"name": "power", "type": "uint32"},
                               {"name": "stake", "type": "uint256"},
                               {"name": "joinedAt", "type": "uint64"},
                               {"name": "jailUntil", "type": "uint64"},
                               {"name": "unbonding", "type": "bool"},
                               {"name": "unbondingEndsAt", "type": "uint64"}]}]}
])";

// depth is 0 for a top-level parameter and one more per enclosing tuple; a parameter more than 16
// tuples deep fails the whole ABI.
Result<std::string> canonicalType(const boost::json::value& param, int depth) {
    // A nesting this deep is no real interface; the bound keeps recursion finite.
    if (depth > 16)
        return fail("tuple nesting too deep");
    const auto* obj = param.if_object();
    if (obj == nullptr)
        return fail("parameter is not an object");
    const auto* type = obj->if_contains("type");
    if (type == nullptr || !type->is_string() || type->as_string().empty())
        return fail("parameter without a type");
    const std::string_view t = type->as_string();
    // Any type not starting with "tuple" is returned as written, with no check that it names an
    // ABI type.
    if (!t.starts_with("tuple"))
        return std::string(t);
    const auto* comps = obj->if_contains("components");
    if (comps == nullptr || !comps->is_array())
        return fail("tuple without components");
    // Example: "tuple[]" with components address and bool gives "(address,bool)[]"; plain "tuple"
    // gives "(address,bool)".
    std::string out = "(";
    for (const auto& c : comps->as_array()) {
        auto ct = canonicalType(c, depth + 1);
        if (!ct)
            return fail(ct.error());
        // A comma goes before every component but the first; an empty components array gives "()".
        if (out.size() > 1)
            out += ',';
        out += *ct;
    }
    out += ')';
    out += t.substr(5);  // array suffixes such as "[]" or "[3]"
    return out;
}

Result<std::vector<std::string>> canonicalTypes(const boost::json::object& entry,
                                                std::string_view key) {
    std::vector<std::string> out;
    const auto* list = entry.if_contains(key);
    // A missing inputs or outputs key means none, not an error.
    if (list == nullptr)
        return out;
    if (!list->is_array())
        return fail(std::string(key) + " is not an array");
    for (const auto& p : list->as_array()) {
        auto t = canonicalType(p, 0);
        if (!t)
            return fail(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

Result<AbiFunction> loadFunction(std::string_view abi,
                                 std::string_view name,
                                 std::string_view signature,
                                 const std::vector<std::string>& outputs) {
    auto fns = parseAbi(abi);
    if (!fns)
        return fail(fns.error());
    // Only the first entry with the name is looked at: a mismatch there fails at once, even if a
    // later overload would match.
    for (auto& f : *fns) {
        if (f.name != name)
            continue;
        if (f.signature != signature)
            return fail(formatf("%s is %s, want %s", name, f.signature, signature));
        // Outputs compare as whole vectors of canonical types, so order and count must match
        // exactly.
        if (f.outputs != outputs)
            return fail(formatf("unexpected outputs of %s", name));
        return std::move(f);
    }
    return fail(formatf("no function %s", name));
}

}  // namespace

Result<std::vector<AbiFunction>> parseAbi(std::string_view json) {
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(json, ec);
    // A parse error is returned with the JSON library's message.
    if (ec)
        return fail(ec.message());
    if (!doc.is_array())
        return fail("ABI is not a JSON array");
    std::vector<AbiFunction> out;
    for (const auto& v : doc.as_array()) {
        const auto* entry = v.if_object();
        if (entry == nullptr)
            return fail("ABI entry is not an object");
        const auto* type = entry->if_contains("type");
        // Entries without a type are functions, as the ABI specification has it.
        if (type != nullptr && (!type->is_string() || type->as_string() != "function"))
            continue;
        // Entries whose type is anything but the string "function" were skipped above; a function
        // needs a non-empty string name or the whole ABI fails.
        const auto* name = entry->if_contains("name");
        if (name == nullptr || !name->is_string() || name->as_string().empty())
            return fail("function without a name");
        AbiFunction f;
        f.name = std::string(name->as_string());
        auto inputs = canonicalTypes(*entry, "inputs");
        // Errors from nested parameters are wrapped with the function name.
        if (!inputs)
            return fail(inputs.error().wrap(f.name));
        auto outputs = canonicalTypes(*entry, "outputs");
        if (!outputs)
            return fail(outputs.error().wrap(f.name));
        f.inputs = std::move(*inputs);
        f.outputs = std::move(*outputs);
        // The signature is the name followed by the comma-joined canonical input types with no
        // spaces, e.g. "getActiveValidators()" for no inputs.
        f.signature = f.name + "(";
        for (std::size_t i = 0; i < f.inputs.size(); ++i)
            f.signature += (i == 0 ? "" : ",") + f.inputs[i];
        f.signature += ")";
        const Hash h = crypto::keccak256(asBytes(f.signature));
        // The selector is the first four bytes of the keccak256 hash of that signature text.
        f.selector = {h[0], h[1], h[2], h[3]};
        out.push_back(std::move(f));
    }
    return out;
}

Result<ContractAbis> loadContractAbis() {
    ContractAbis abis;
    // Neither deposit has outputs, so {} is the expected output list.
    auto sentinel = loadFunction(kSentinelRewardsAbi, "deposit",
                                 "deposit(uint256,uint256,uint256)", {});
    if (!sentinel)
        return fail(sentinel.error().wrap("sentinel rewards ABI parse"));
    auto validator = loadFunction(kValidatorRewardsAbi, "deposit", "deposit(address,uint64)", {});
    if (!validator)
        return fail(validator.error().wrap("validator rewards ABI parse"));
    auto registry = loadFunction(kValidatorRegistryAbi, "getActiveValidators",
                                 "getActiveValidators()",
                                 {std::string(kValidatorViewArrayType)});
    if (!registry)
        return fail(registry.error().wrap("validator registry ABI parse"));
    // Fields are filled only after all three loads succeed, so a partly filled ContractAbis is
    // never returned.
    abis.sentinelDeposit = std::move(*sentinel);
    abis.validatorDeposit = std::move(*validator);
    abis.getActiveValidators = std::move(*registry);
    return abis;
}

const ContractAbis& contractAbis() {
    // A function-local static is initialised once, on the first call, and C++ serialises
    // concurrent first calls; later calls return the same object.
    static const ContractAbis abis = [] {
        auto loaded = loadContractAbis();
        if (!loaded) {
            logLine(loaded.error().message);
            // A failed load logs its message and exits with status 1, so callers never see an
            // error value.
            std::exit(1);
        }
        return std::move(*loaded);
    }();
    return abis;
}

}  // namespace orvex::app
