// Trace roots and inclusion proofs served to the gateway. The application lock is held only to
// look the block up and copy its transaction hashes; hashing runs without it, and a second
// lookup catches a block invalidated or evicted meanwhile.

#include <algorithm>

#include "orvex/app/app.hpp"

namespace orvex::app {

// Reads the stored root under the application lock, after maybeFinalizeOldLocked(0) has run. A
// height missing from the index, or mapped to a null entry, yields no value.
std::optional<Bytes> OrvexApp::RPC_GetTraceRoot(std::int64_t height) {
    std::lock_guard lock(mu_);
    maybeFinalizeOldLocked(0);
    auto it = index_.blockInfo.find(height);
    if (it == index_.blockInfo.end() || !it->second)
        return std::nullopt;
    return it->second->TraceRoot;
}

// Copies the block's transaction hashes out under the lock so callers can hash without holding it.
// The flag is reset first so every return leaves it defined, and it is set only for an existing
// but invalidated entry, which lets callers tell "block invalidated" from "block not found".
// `invalidated` must not be null.
std::optional<std::vector<Hash>> OrvexApp::traceHashes(std::int64_t height, bool* invalidated) {
    std::lock_guard lock(mu_);
    maybeFinalizeOldLocked(0);
    *invalidated = false;
    auto it = index_.blockInfo.find(height);
    if (it == index_.blockInfo.end() || !it->second)
        return std::nullopt;
    if (it->second->Invalidated) {
        *invalidated = true;
        return std::nullopt;
    }
    return it->second->TxHashes;
}

// The second lookup, made after the unlocked work: the block must still be held and not
// invalidated for the answer to be returned.
bool OrvexApp::traceStillServed(std::int64_t height) {
    std::lock_guard lock(mu_);
    auto it = index_.blockInfo.find(height);
    return it != index_.blockInfo.end() && it->second && !it->second->Invalidated;
}

// Every failure collapses into no value: a missing block, an invalidated block, a bad index, or a
// block dropped during hashing.
std::optional<TraceProof> OrvexApp::RPC_GetTraceProof(std::int64_t height, std::int64_t index) {
    bool invalidated = false;
    auto hashes = traceHashes(height, &invalidated);
    if (!hashes)
        return std::nullopt;
    auto proof = traceProof(*hashes, index);
    if (!proof || !traceStillServed(height))
        return std::nullopt;
    return proof;
}

Result<TraceSlice> OrvexApp::RPC_GetTraceSlice(std::int64_t height,
                                               std::int64_t start,
                                               std::int64_t count) {
    bool invalidated = false;
    auto hashes = traceHashes(height, &invalidated);
    if (!hashes)
        return fail(invalidated ? "block invalidated" : "block not found");
    const auto n = static_cast<std::int64_t>(hashes->size());
    if (start < 0 || count < 1 || start >= n)
        return fail("invalid start/count");
    const TraceLevels levels = buildTraceLevels(*hashes);
    if (levels.empty())
        return fail("empty trace tree");
    // Example of the clamp with 300 leaves: start 0 and count 1000 give end 256 and next 256,
    // while start 256 gives end 300 and no next. end is never past n.
    const std::int64_t end = start + std::min(std::min(count, kMaxTraceSliceItems), n - start);

    // The pooled buffer is copied into `out` before it is released at scope exit, so the answer
    // never shares memory with a buffer another request may reuse.
    auto buf = tracePool_.get();
    if (auto st = fillTraceSlice(levels, start, end, *buf); !st)
        return fail(st.error());
    TraceSlice out;
    out.items = buf->items;
    out.shared = buf->unique;
    if (end < n)
        out.next = end;

    // Checked last, so a block invalidated while the slice was being built is reported instead of
    // having its proofs returned.
    if (!traceStillServed(height))
        return fail("block invalidated");
    return out;
}

}  // namespace orvex::app
