#pragma once

// Data-availability commitments over a block's raw transactions ("xor-erasure-v1").

#include <chrono>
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

/// How long finalization waits for the outside service, all steps together.
inline constexpr std::chrono::milliseconds kDAServiceTimeout{2000};

/// The outside service's commitment: POSTs the block's transactions (with the chunk size and
/// parity count of the environment) as JSON to `url` exactly as given, plain HTTP only.
/// Fails with "no service url" when `url` is empty, "da service status %d" above 299,
/// "empty commitment", or the transport's or decoder's text; never throws.
Result<DACommitment> fetchDACommitmentFromService(const std::string& url,
                                                  const std::vector<Bytes>& txs,
                                                  std::chrono::milliseconds timeout =
                                                      kDAServiceTimeout);

}  // namespace orvex::app
