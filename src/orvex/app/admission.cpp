/*
 * Decides whether a transaction is refused before it reaches the mempool, answering the refusal
 * text or nullopt. statelessRefusal runs its checks in a fixed order and answers the first one
 * that fails. fundsRefusal compares the sender's balance with the transaction's full cost.
 */
#include "orvex/app/admission.hpp"

namespace orvex::app {

namespace {

/// The stable-gas type is paid for by its paymaster, not from the sender's fee cap.
bool payerIsSender(const core::Transaction& tx) {
    // StableGas is the only type that both the base-fee check and the funds check skip.
    return tx.type() != core::TxType::StableGas;
}

}  // namespace

std::optional<std::string> statelessRefusal(const core::Transaction& tx, std::size_t rawSize,
                                            const AdmissionLimits& limits) {
    // Size comes first. With kMaxTxSize at 131 072, a 131 073-byte encoding is refused whatever it
    // holds.
    if (rawSize > kMaxTxSize)
        return "oversized data: size " + std::to_string(rawSize) + ", limit " +
               std::to_string(kMaxTxSize);
    // Blob transactions decode, but no block here can carry their blobs.
    if (tx.type() == core::TxType::Blob)
        return std::string("transaction type not supported");
    // Skipped when the chain id is not known yet or the transaction is unprotected.
    if (limits.chainId && tx.isProtected() && tx.chainId() != *limits.chainId)
        return "invalid chain id: have " + toDecimal(tx.chainId()) + " want " +
               toDecimal(*limits.chainId);
    if (auto st = core::validateTransaction(tx); !st)
        return st.error().message;
    if (limits.blockGasLimit != 0 && tx.gas() > limits.blockGasLimit)
        return "exceeds block gas limit: gas " + std::to_string(tx.gas()) + ", limit " +
               std::to_string(limits.blockGasLimit);
    if (limits.baseFee && payerIsSender(tx) && tx.gasFeeCap() < *limits.baseFee)
        return "max fee per gas less than block base fee: maxFeePerGas: " +
               toDecimal(tx.gasFeeCap()) + ", baseFee: " + toDecimal(*limits.baseFee);
    return std::nullopt;
}

std::optional<std::string> fundsRefusal(const core::Transaction& tx, const uint256& balance) {
    if (!payerIsSender(tx))
        return std::nullopt;
    bool overflow = false;
    // An overflowing cost is refused for any balance, and the text reports it as above 2^256.
    const uint256 cost = tx.cost(&overflow);
    if (!overflow && balance >= cost)
        return std::nullopt;
    return "insufficient funds for gas * price + value: balance " + toDecimal(balance) +
           ", tx cost " + (overflow ? std::string("above 2^256") : toDecimal(cost));
}

}  // namespace orvex::app
