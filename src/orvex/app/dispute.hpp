#pragma once

// The records of the challenge window: what an applied dispute verdict leaves for the gateway
// (a dispute event, a slash action) and the finality events a stream publisher subscribes to.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvex/common/bigint.hpp"
#include "orvex/common/bytes.hpp"

namespace orvex::app {

/// An applied verdict, waiting to be drained by orvex_getDisputeEvents.
struct DisputeEvent {
    std::int64_t Height = 0;
    bool Valid = false;
    std::int64_t When = 0;  // Unix seconds the verdict was applied (the record's DisputeAt)
    Bytes BlockHash;        // CometBFT's
    Bytes TraceRoot;
    Address Proposer;  // the record's Miner
    Address Challenger;
    Bytes ReceiptRoot;
    Bytes StateRoot;
    std::vector<Hash> TxHashes;
    bool SlashProposer = false;     // the verdict is invalid
    bool RewardChallenger = false;  // invalid, and a non-zero challenger
};

/// A proposer to slash; carried out by whoever receives it (the slash webhook).
struct SlashAction {
    std::int64_t Height = 0;
    Address Proposer;
    Address Challenger;
    BigInt Amount;  // wei, above 0
    BigInt Reward;  // wei for the challenger, 0 when none
    std::int64_t When = 0;
    std::string Reason = "fault_proof";
    std::int64_t Bps = 0;  // the slash share in force at the time
};

/// A block's finality changed.
struct FinalityEvent {
    enum class Kind : std::uint8_t {
        Finalized,    // the block is final: its window closed, or a verdict confirmed it
        Invalidated,  // a verdict declared it invalid
    };
    Kind kind = Kind::Finalized;
    /// True when a dispute verdict caused the change (`block` then carries the challenger and
    /// slash flags); false when the challenge window closed.
    bool byVerdict = false;
    /// The block as a dispute event would show it.
    DisputeEvent block;
};

/// Called for every finality event; see OrvexApp::SubscribeFinality for the rules.
using FinalityListener = std::function<void(const FinalityEvent&)>;

/// "%d|%t|%s": height, verdict, challenger as "0x" + 40 lower-case hex digits. Both verdicts of
/// one height have different keys.
std::string disputeKey(std::int64_t height, bool valid, const Address& challenger);

}  // namespace orvex::app
