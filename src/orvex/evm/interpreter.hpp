#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "orvex/common/bytes.hpp"
#include "orvex/evm/code_analysis.hpp"
#include "orvex/evm/code_cache.hpp"
#include "orvex/evm/host.hpp"
#include "orvex/evm/revision.hpp"

namespace orvex::evm {

class Tracer;

/// Largest code a creation may deposit from Spurious Dragon on (EIP-170).
inline constexpr std::size_t kMaxCodeSize = 24576;
/// Gas per byte of deposited code.
inline constexpr std::int64_t kCodeDepositCostPerByte = 200;

/// The interpreter. One per executor thread: it keeps a stack and a memory buffer per call depth,
/// reused from frame to frame. Code analyses (jump destinations, basic blocks) come from a
/// CodeCache, by default the one the whole process shares.
///
/// Division of work with the host:
/// - The caller of `execute` (the host, or the state transition for the outermost frame) does
///   value transfer, snapshots and reverts, precompiles, nonces, and for creations the new
///   address (CREATE from sender and nonce, CREATE2 from sender, `create2Salt` and the init code)
///   and the collision check.
/// - `execute` runs the code. For a creation (`msg.kind` Create or Create2) it also applies the
///   deposit rules to a successful result: EIP-170 size limit, EIP-3541 (no 0xEF first byte from
///   London), and 200 gas per byte, where running short fails the creation from Homestead on
///   (EIP-2) and, in Frontier, succeeds with no code. The caller then stores `output` as the
///   account's code.
/// - The CALL*/CREATE* instructions check depth and the caller's balance, charge gas and send
///   a child `Message` to `Host::call` (creations with `recipient` left zero for the host to
///   fill in); they never run the child themselves.
class VM {
public:
    VM();
    /// Uses `cache`, which must outlive the VM, instead of the shared one.
    explicit VM(CodeCache& cache);
    ~VM();
    VM(const VM&) = delete;
    VM& operator=(const VM&) = delete;

    /// Runs one frame of `code`. `codeHash`, when given, keys the analysis cache (pass it for
    /// deployed code, null for init code). Never throws.
    CallResult execute(Host& host, Revision rev, const Message& msg, BytesView code,
                       const Hash* codeHash);

    /// Attaches a tracer (null detaches): frames run from then on report to it.
    void setTracer(Tracer* tracer) { tracer_ = tracer; }
    Tracer* tracer() const { return tracer_; }

private:
    struct Frame;

    Frame& frameAt(int depth);

    std::vector<std::unique_ptr<Frame>> frames_;
    CodeCache* codeCache_;
    Tracer* tracer_ = nullptr;
};

}  // namespace orvex::evm
