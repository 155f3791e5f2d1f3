#pragma once

// Proposal assembly: mempool transactions regrouped by sender in nonce order from each
// sender's committed nonce, nonce gaps dropped, within the byte limit and the block gas limit.

#include <cstdint>
#include <vector>

#include "orvex/app/checktx_cache.hpp"
#include "orvex/app/mempool_index.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/state/state_db.hpp"

namespace orvex::app {

struct ProposalLogging {
    bool prepLog = false;
    bool prepLogSkips = false;
};

/// `sdb` is the committed state, null when it could not be opened (every expected nonce is
/// then 0). The total size of the returned transactions never exceeds `maxTxBytes`, the sum of
/// their gas limits never exceeds `maxGas` (0: no gas limit). A sender's transaction that does
/// not fit either limit is left out together with the sender's later nonces; other senders
/// still fill the block. Transactions are decoded into `scratch` (a pooled object the caller
/// owns) or, when null, into a local one. A transaction `mempool` knows to be replaced by a fee
/// bump (null: none) is left out, so the bump is what a block carries.
std::vector<Bytes> assembleProposal(const std::vector<Bytes>& txs,
                                    std::int64_t maxTxBytes,
                                    std::uint64_t maxGas,
                                    const core::Signer& signer,
                                    SenderCache& senders,
                                    state::StateDB* sdb,
                                    const ProposalLogging& logging,
                                    core::Transaction* scratch = nullptr,
                                    const MempoolIndex* mempool = nullptr);

}  // namespace orvex::app
