#pragma once

// Data-availability commitments over a block's raw transactions ("xor-erasure-v1").

#include <chrono>
#include <string>
#include <vector>

#include "orvex/app/records.hpp"
#include "orvex/app/settings.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/result.hpp"

namespace orvex::net {
class HttpClient;
}

namespace orvex::app {

struct DACommitment {
    Hash commitment;
    DAParams params;
};

DACommitment erasureCommitment(const std::vector<Bytes>& txs,
                               std::int64_t chunkSize,
                               std::int64_t parityChunks,
                               const std::vector<std::string>& providers);
DACommitment deriveDACommitment(const std::vector<Bytes>& txs, const DAConfig& c);

/// How long finalization waits for the outside service, all steps together.
inline constexpr std::chrono::milliseconds kDAServiceTimeout{2000};

/// The outside service's commitment: POSTs the block's transactions (with the chunk size and
/// parity count of `c`) as JSON to `url` exactly as given, plain HTTP only, through `http`.
/// Fails with "no service url" when `url` is empty, "da service status %d" above 299,
/// "empty commitment", or the transport's or decoder's text; never throws.
Result<DACommitment> fetchDACommitmentFromService(net::HttpClient& http,
                                                  const std::string& url,
                                                  const DAConfig& c,
                                                  const std::vector<Bytes>& txs,
                                                  std::chrono::milliseconds timeout =
                                                      kDAServiceTimeout);

}  // namespace orvex::app
