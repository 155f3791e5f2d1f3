#pragma once

// Data-availability commitments over a block's raw transactions ("xor-erasure-v1").

#include <string>
#include <vector>

#include "orvex/app/records.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::app {

struct DAConfig {
    std::int64_t chunkSize = 1024;
    std::int64_t parityChunks = 2;
    std::vector<std::string> providers;
};

/// ORVEX_DA_CHUNK_SIZE, ORVEX_DA_PARITY_CHUNKS, ORVEX_DA_PROVIDERS, read afresh per call.
DAConfig daConfigFromEnv();

struct DACommitment {
    Hash commitment;
    DAParams params;
};

DACommitment erasureCommitment(const std::vector<Bytes>& txs,
                               std::int64_t chunkSize,
                               std::int64_t parityChunks,
                               const std::vector<std::string>& providers);
DACommitment deriveDACommitment(const std::vector<Bytes>& txs);

/// The outside service's commitment; fails with "no service url" when `url` is empty.
Result<DACommitment> fetchDACommitmentFromService(const std::string& url,
                                                  const std::vector<Bytes>& txs);

}  // namespace orvex::app
