/*
 * Builds the state transition's view of a signed transaction: the sender comes from the signer,
 * the other fields are copied, and the gas price is settled against the base fee when one is
 * given.
 */
#include "orvex/core/message.hpp"

#include <algorithm>

#include "orvex/core/signer.hpp"

namespace orvex::core {

Result<Message> messageFromTransaction(const Transaction& tx, const Signer& signer,
                                       const uint256* baseFee) {
    auto from = signer.sender(tx);
    if (!from)
        return fail(from.error());
    Message m;
    m.from = *from;
    m.to = tx.to();
    m.nonce = tx.nonce();
    m.value = tx.value();
    m.gasLimit = tx.gas();
    m.gasFeeCap = tx.gasFeeCap();
    m.gasTipCap = tx.gasTipCap();
    m.gasPrice = tx.gasPrice();
    // With tip 2, base fee 7 and cap 100 the price is 9; if tip plus base fee overflows 256 bits,
    // the cap is used instead.
    if (baseFee != nullptr) {
        // min(tip + base fee, fee cap); for legacy types tip == fee cap == gas price.
        auto [sum, overflow] = addOverflow(m.gasTipCap, *baseFee);
        m.gasPrice = overflow ? m.gasFeeCap : std::min(sum, m.gasFeeCap);
    }
    m.data = tx.data();
    m.accessList = tx.accessList();
    const StableGasInfo sg = tx.StableGasFields();
    m.isStableGas = sg.isStableGas;
    m.stableGasToken = sg.token;
    // An absent token amount becomes zero and an absent permit becomes empty bytes.
    m.stableGasMaxToken = sg.maxTokenAmt.value_or(uint256{});
    m.stableGasPermit = sg.permit.value_or(Bytes{});
    m.stableGasGasUnitsMax = sg.gasUnitsMax;
    return m;
}

}  // namespace orvex::core
