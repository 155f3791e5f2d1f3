#pragma once

// Application of one transaction (as a Message) to the world state: pre-checks, gas purchase,
// intrinsic gas, execution, refund and fee payment; and the block-level step that turns the
// outcome into a receipt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"
#include "orvex/common/uint256.hpp"
#include "orvex/core/message.hpp"
#include "orvex/core/receipt.hpp"
#include "orvex/evm/host.hpp"
#include "orvex/evm/state_host.hpp"

namespace orvex::core {

/// Error texts callers may compare against (the Ethereum engine's words).
inline constexpr std::string_view kErrNonceTooLow = "nonce too low";
inline constexpr std::string_view kErrNonceTooHigh = "nonce too high";
inline constexpr std::string_view kErrNonceMax = "nonce has max value";
inline constexpr std::string_view kErrSenderNoEOA = "sender not an eoa";
inline constexpr std::string_view kErrFeeCapTooLow = "max fee per gas less than block base fee";
inline constexpr std::string_view kErrTipAboveFeeCap =
    "max priority fee per gas higher than max fee per gas";
inline constexpr std::string_view kErrInsufficientFunds =
    "insufficient funds for gas * price + value";
inline constexpr std::string_view kErrInsufficientFundsForTransfer =
    "insufficient funds for transfer";
inline constexpr std::string_view kErrGasLimitReached = "gas limit reached";
inline constexpr std::string_view kErrIntrinsicGas = "intrinsic gas too low";
inline constexpr std::string_view kErrGasUintOverflow = "gas uint64 overflow";

/// Gas still available to transactions of the block being built.
class GasPool {
public:
    explicit GasPool(std::uint64_t gas = 0) : gas_(gas) {}
    std::uint64_t gas() const { return gas_; }
    /// Fails with "gas limit reached" when the pool holds less than `amount`.
    Status subGas(std::uint64_t amount);
    void addGas(std::uint64_t amount);

private:
    std::uint64_t gas_;
};

/// The block values a transaction executes under.
struct BlockContext {
    Address coinbase;
    std::int64_t number = 0;
    std::int64_t timestamp = 0;
    std::uint64_t gasLimit = 0;
    uint256 difficulty;
    std::optional<uint256> baseFee;  // absent before London
    uint256 chainId;
};

/// The interpreter's context for the block; origin and gas price are filled per transaction.
evm::TxContext blockTxContext(const BlockContext& block);

/// Warms what a transaction starts with from Berlin on: its sender, its recipient and the
/// entries of its access list. The coinbase stays cold (it is warm only from Shanghai on); the
/// standard precompiles need no entry, the host answers them warm by address. Block execution,
/// calls and traced replays all start here, so that they charge the same gas.
void warmTransactionAccessList(state::StateDB& st, const Address& from, const Address* to,
                               const AccessList& accessList);

/// Points where a chain departs from Ethereum's fee handling. Empty hooks give Ethereum's rules.
struct TransitionHooks {
    /// Receives gas used × base fee under London; absent: the base fee is burned.
    std::optional<Address> baseFeeRecipient;
    /// True for messages whose gas is paid outside the sender's native balance: no balance
    /// check or debit for gas, no native refund, no native fee to the coinbase; `prepay` and
    /// `settle` run instead.
    std::function<bool(const Message&)> paysGasExternally;
    /// Extra checks for such messages after the standard pre-checks and before gas is taken.
    std::function<Status(evm::StateHost&, const Message&)> externalPreCheck;
    /// Runs after the access list is prepared and before the nonce increase and the execution;
    /// an error rejects the transaction.
    std::function<Status(evm::StateHost&, const Message&)> prepay;
    /// Runs after the refund with the gas used; its outcome does not change the transaction's.
    std::function<void(evm::StateHost&, const Message&, std::uint64_t gasUsed)> settle;
    /// Leaves the receipt's bloom empty, for a caller that builds the blooms of its block's
    /// receipts together (BloomBatch).
    bool leaveBloom = false;
};

struct ExecutionResult {
    std::uint64_t usedGas = 0;      // after the refund
    std::uint64_t refundedGas = 0;  // refund granted
    evm::StatusCode status = evm::StatusCode::Success;
    Bytes returnData;  // output, or the revert reason
    bool failed() const { return status != evm::StatusCode::Success; }
};

/// Applies one message at `host`'s revision. An error means the message is invalid and must not
/// be included; changes made before the failing check (gas taken from the pool and from the
/// sender) are not undone here. Execution failures are not errors: they are in the result.
Result<ExecutionResult> applyMessage(evm::StateHost& host, const BlockContext& block,
                                     const Message& msg, GasPool& gp,
                                     const TransitionHooks& hooks = {});

/// Identity of the transaction for its receipt and logs.
struct TxInfo {
    std::uint8_t type = 0;
    Hash hash;
    std::uint32_t index = 0;
};

/// Block-level application: attributes logs to the transaction, applies the message, finalises
/// the transaction's state changes, adds its gas to `cumulativeGasUsed` and builds the receipt.
Result<Receipt> applyTransaction(evm::StateHost& host, const BlockContext& block,
                                 const Message& msg, const TxInfo& tx, GasPool& gp,
                                 std::uint64_t& cumulativeGasUsed,
                                 const TransitionHooks& hooks = {});

}  // namespace orvex::core
