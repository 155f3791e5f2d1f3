// Intrinsic gas and the stateless validity checks that build on it.

#include "orvex/core/transaction.hpp"

#include <limits>
#include <string>

namespace orvex::core {

// Sums storage keys over all access-list entries; an address listed twice has its keys counted
// twice.
std::size_t accessListStorageKeys(const AccessList& list) {
    std::size_t n = 0;
    for (const auto& t : list)
        n += t.storageKeys.size();
    return n;
}

Result<std::uint64_t> intrinsicGas(BytesView data,
                                   const AccessList& accessList,
                                   bool isCreate,
                                   const IntrinsicGasRules& rules) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Base cost: 53,000 for a creation once Homestead rules apply, otherwise 21,000.
    std::uint64_t gas = (isCreate && rules.homestead) ? 53000 : 21000;
    if (!data.empty()) {
        std::uint64_t nonZero = 0;
        for (auto b : data)
            nonZero += b != 0 ? 1 : 0;
        // Each nonzero byte costs 16 under Istanbul rules, else 68; each zero byte costs 4. For
        // data 00 01 02 in a call under Istanbul: 21,000 + 2 × 16 + 1 × 4 = 21,036.
        const std::uint64_t nonZeroGas = rules.istanbul ? 16 : 68;
        // Dividing the remaining headroom by the unit price checks that the product fits before it
        // is added, without computing an overflowing product first.
        if ((kMax - gas) / nonZeroGas < nonZero)
            return fail("gas uint64 overflow");
        gas += nonZero * nonZeroGas;
        const std::uint64_t zero = data.size() - nonZero;
        if ((kMax - gas) / 4 < zero)
            return fail("gas uint64 overflow");
        gas += zero * 4;
    }
    // Berlin rules charge 2,400 per access-list entry and 1,900 per storage key; one entry with
    // one key adds 4,300.
    if (rules.berlin && !accessList.empty()) {
        const std::uint64_t addrs = accessList.size();
        const std::uint64_t keys = accessListStorageKeys(accessList);
        if ((kMax - gas) / 2400 < addrs)
            return fail("gas uint64 overflow");
        gas += addrs * 2400;
        if ((kMax - gas) / 1900 < keys)
            return fail("gas uint64 overflow");
        gas += keys * 1900;
    }
    return gas;
}

Status validateTransaction(const Transaction& tx, const IntrinsicGasRules& rules) {
    // A creation is flagged by the absence of a recipient.
    ORVEX_TRY(need, intrinsicGas(tx.data(), tx.accessList(), !tx.to().has_value(), rules));
    if (tx.gas() < need)
        return fail("intrinsic gas too low: have " + std::to_string(tx.gas()) + ", want " +
                    std::to_string(need));
    // A nonce at the 64-bit maximum is rejected here, before any state is consulted.
    if (tx.nonce() == std::numeric_limits<std::uint64_t>::max())
        return fail("nonce has max value");
    if (tx.gasFeeCap() < tx.gasTipCap())
        return fail("max priority fee per gas higher than max fee per gas");
    // The fee cap times the gas limit must not overflow 256-bit arithmetic; the error text is the
    // same as for the intrinsic-gas overflows.
    if (mulOverflow(tx.gasFeeCap(), uint256{tx.gas()}).second)
        return fail("gas uint64 overflow");
    return ok();
}

#undef ORVEX_TRY

}  // namespace orvex::core
