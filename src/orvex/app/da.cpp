/*
 * Computes the node's own data-availability commitment for a block. The transactions are
 * concatenated and cut into K zero-padded chunks of the configured size. The chunks are XORed into
 * one chunk, and each parity chunk is a byte rotation of that XOR. All K+m chunks are hashed as
 * Keccak leaves and folded into a Merkle root. The `OrvexApp` members forward either to this local
 * computation, using the node's DA settings, or to the outside service through the app's HTTP
 * client.
 */
#include "orvex/app/da.hpp"

#include <algorithm>

#include "orvex/app/app.hpp"
#include "orvex/app/trace.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::app {

namespace {

constexpr const char* kScheme = "xor-erasure-v1";

}  // namespace

DACommitment erasureCommitment(const std::vector<Bytes>& txs,
                               std::int64_t chunkSize,
                               std::int64_t parityChunks,
                               const std::vector<std::string>& providers) {
    // Invalid settings fall back to 1024-byte chunks and zero parity, so the unsigned casts below
    // never see a negative value.
    if (chunkSize < 1)
        chunkSize = 1024;
    if (parityChunks < 0)
        parityChunks = 0;
    const auto L = static_cast<std::size_t>(chunkSize);
    const auto m = static_cast<std::size_t>(parityChunks);
    std::size_t total = 0;
    for (const auto& t : txs)
        total += t.size();

    DACommitment out;
    out.params.Scheme = kScheme;
    out.params.ChunkSize = chunkSize;
    out.params.Providers = providers;
    // No transaction bytes at all gives the hash of empty input. K is 0, while N still reports the
    // configured parity count even though no parity chunk is built.
    if (total == 0) {
        out.commitment = crypto::keccak256(BytesView{});
        out.params.K = 0;
        out.params.N = parityChunks;
        out.params.ChunkCount = 0;
        out.params.BlobID = hexData(out.commitment);
        return out;
    }
    // Ceiling division: 2500 bytes with L=1024 gives K=3, and the resize below pads the last chunk
    // with 572 zero bytes.
    const std::size_t K = (total + L - 1) / L;
    Bytes data;
    data.reserve(K * L);
    for (const auto& t : txs)
        data.insert(data.end(), t.begin(), t.end());
    data.resize(K * L, 0);

    // After this loop, x holds the byte-wise XOR of all K data chunks.
    Bytes x(L, 0);
    for (std::size_t c = 0; c < K; ++c) {
        const std::uint8_t* chunk = data.data() + c * L;
        for (std::size_t k = 0; k < L; ++k)
            x[k] ^= chunk[k];
    }
    Bytes parity(m * L);
    // Parity chunk i is x rotated left by i bytes. With L=4, chunk 0 is x0 x1 x2 x3 and chunk 1 is
    // x1 x2 x3 x0.
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t k = 0; k < L; ++k)
            parity[i * L + k] = x[(k + i) % L];
    }
    // The leaves are independent: hashed as one batch.
    std::vector<Hash> leaves(K + m);
    std::vector<crypto::KeccakJob> jobs(K + m);
    for (std::size_t c = 0; c < K + m; ++c) {
        // Leaf order is all data chunks first, then the parity chunks, so the Merkle root depends
        // on that order.
        const std::uint8_t* chunk = c < K ? data.data() + c * L : parity.data() + (c - K) * L;
        jobs[c] = {chunk, L, leaves[c].data()};
    }
    crypto::keccak256Batch(jobs);
    out.commitment = merkleUp(std::move(leaves));
    out.params.K = static_cast<std::int64_t>(K);
    // N and ChunkCount both count data plus parity chunks. For example, K=3 with m=2 gives 5.
    out.params.N = static_cast<std::int64_t>(K + m);
    out.params.ChunkCount = static_cast<std::int64_t>(K + m);
    out.params.BlobID = hexData(out.commitment);
    return out;
}

DACommitment deriveDACommitment(const std::vector<Bytes>& txs, const DAConfig& c) {
    return erasureCommitment(txs, c.chunkSize, c.parityChunks, c.providers);
}

DACommitment OrvexApp::deriveDACommitment(const std::vector<Bytes>& txs) const {
    return app::deriveDACommitment(txs, s_.da);
}

Result<DACommitment> OrvexApp::fetchDACommitmentFromService(const std::vector<Bytes>& txs) {
    return app::fetchDACommitmentFromService(daHttp_, s_.daServiceUrl, s_.da, txs);
}

}  // namespace orvex::app
