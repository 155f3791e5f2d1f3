/*
 * The interpreter's loop over prepared code: a program counter, a stack pointer and the remaining
 * gas live in locals, and one switch dispatches each opcode. In the plain instantiation, base gas
 * and stack bounds come from the CodeAnalysis block table and are checked once per block entry: at
 * the start, after a taken jump and after each instruction that ends a block. A block that fails
 * that quick check is walked again by enterBlockExact to find the exact failure. The traced
 * instantiation skips block checks and instead checks, charges and reports each instruction to the
 * tracer. Dynamic costs are charged inside the instruction, host-facing instructions run out of
 * line with gas passed through the state, and every return writes the remaining gas back first.
 */
#pragma once

// The dispatch loop of the interpreter, included by the two translation units that instantiate
// it: interpreter.cpp the plain loop, interpreter_traced.cpp the traced one. Keeping them apart
// keeps the traced loop out of the plain one's inlining budget, so attaching no tracer costs
// nothing.

#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/execution_state.hpp"
#include "orvex/evm/instruction_table.hpp"
#include "orvex/evm/instructions.hpp"
#include "orvex/evm/opcodes.hpp"
#include "orvex/evm/tracer.hpp"

namespace orvex::evm {

/// The traced loop (interpreter_traced.cpp): gas charged and reported per instruction.
StatusCode runTraced(ExecutionState& st);

namespace {

// memcpy keeps the unaligned read defined; on a little-endian host the byte swap puts p[0] in the
// most significant byte, as push data and memory words are big-endian.
inline std::uint64_t loadBigEndian64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

using Pair = std::uint64_t __attribute__((vector_size(16)));

/// Stores the words (lo, hi) at `dst` with one 16-byte store. Stack words are copied (DUP,
/// SWAP) with 16-byte loads, which the store forwarding serves only from a store of the same
/// width: a value written as 8-byte words and read back at once stalls.
inline void storePair(std::uint64_t* dst, std::uint64_t lo, std::uint64_t hi) noexcept {
    // lo lands in dst[0], the less significant word, matching loadPush's layout where w[0] holds
    // the lowest 8 bytes of the value.
    const Pair v = {lo, hi};
    std::memcpy(dst, &v, sizeof v);
}

/// The K (1..8) bytes of push data at `p` as a number.
template <int K>
inline std::uint64_t loadPartial(const std::uint8_t* p) noexcept {
    // Widths 1, 2, 4 and 8 take a single load plus a byte swap; 3, 5, 6 and 7 fall to the loop
    // below, which builds the number a byte at a time, most significant first.
    if constexpr (K == 8) {
        return loadBigEndian64(p);
    } else if constexpr (K == 1) {
        return p[0];
    } else if constexpr (K == 2) {
        std::uint16_t t;
        std::memcpy(&t, p, 2);
        return __builtin_bswap16(t);
    } else if constexpr (K == 4) {
        std::uint32_t t;
        std::memcpy(&t, p, 4);
        return __builtin_bswap32(t);
    } else {
        std::uint64_t v = 0;
        for (int i = 0; i < K; ++i)
            v = (v << 8) | p[i];
        return v;
    }
}

/// Writes the N bytes of push data at `p` as a number into `out`, in two 16-byte stores. The
/// code is padded, so reading them never leaves the buffer.
template <int N>
inline void loadPush(uint256& out, const std::uint8_t* p) noexcept {
    // Split into words from the most significant end: the top word takes N % 8 bytes (or 8).
    constexpr int kWords = (N + 7) / 8;
    // Example: PUSH20 gives kWords = 3 and kTop = 4, so w[2] takes bytes 0..3, w[1] bytes 4..11,
    // w[0] bytes 12..19, and w[3] stays zero.
    constexpr int kTop = N - (kWords - 1) * 8;
    std::uint64_t w[4] = {0, 0, 0, 0};
    w[kWords - 1] = loadPartial<kTop>(p);
    p += kTop;
    for (int i = kWords - 2; i >= 0; --i) {
        w[i] = loadBigEndian64(p);
        p += 8;
    }
    // Every word is written, zeros included, so the slot's old value never survives: PUSH1 stores
    // its byte in w[0] and zeros in w[1..3].
    storePair(&out.w[0], w[0], w[1]);
    storePair(&out.w[2], w[2], w[3]);
}

/// The first instruction at or after `p` that is not a JUMPDEST. Code padded with zero bytes
/// stops the scan at the end, and a run of JUMPDESTs lies inside the code, so no read passes the
/// padding.
inline const std::uint8_t* skipJumpdests(const std::uint8_t* p) noexcept {
#if defined(__SSE2__)
    // Each pass compares 16 bytes at once; the load reads at most 15 bytes beyond the current
    // byte, which the 33 bytes of padding cover.
    const __m128i jumpdest = _mm_set1_epi8(static_cast<char>(OP_JUMPDEST));
    for (;; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Example: bytes 5b 5b 01 ... give an equality mask ending in binary 011; inverted and cut
        // to 16 bits, its lowest set bit is bit 2, so p + 2 is returned.
        const unsigned others =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, jumpdest))) & 0xffffu;
        if (others != 0)
            return p + std::countr_zero(others);
    }
#else
    // Without SSE2 the scan stops at the first byte other than 0x5b, at the latest the zero
    // padding after the code.
    while (*p == OP_JUMPDEST)
        ++p;
    return p;
#endif
}

inline uint256 fromBool(bool b) noexcept {
    return uint256(b ? 1u : 0u);
}

/// Enters the block at `pos` (through any JUMPDEST up to the instruction that ends it) one
/// instruction at a time, in the order the instructions would run, to find the exact failure,
/// or to charge a block whose gas the 32-bit field cannot hold.
/// Returns Success after deducting the block's base gas.
[[gnu::noinline]] StatusCode enterBlockExact(Revision rev,
                                             const std::uint8_t* code,
                                             std::size_t pos,
                                             std::int64_t height,
                                             std::int64_t& gas) {
    // Gas and which opcodes are defined vary by revision, so this walk uses the frame's own table,
    // not kShapes.
    const InstructionTable& table = kInstructionTables[static_cast<std::size_t>(rev)];
    std::int64_t total = 0;
    // No bound on i is needed: the walk stops at a block-ending opcode, and the zero padding after
    // the code is STOP.
    for (std::size_t i = pos;;) {
        const std::uint8_t op = code[i];
        const InstructionEntry e = table[op];
        // Checks run per instruction in the order the traced loop uses (undefined, underflow,
        // overflow, gas), so the status matches what instruction-by-instruction running would
        // give.
        if (e.gas < 0)
            return StatusCode::UndefinedInstruction;
        if (height < e.stackRequired)
            return StatusCode::StackUnderflow;
        if (height + e.stackChange > kStackLimit)
            return StatusCode::StackOverflow;
        total += e.gas;
        // total accumulates the base gas up to this instruction; the first one whose running sum
        // exceeds the gas left reports OutOfGas.
        if (total > gas)
            return StatusCode::OutOfGas;
        height += e.stackChange;
        if (endsBlock(op))
            break;
        // A PUSH skips its data. Example: PUSH32 as the last code byte at codeSize - 1 moves i to
        // codeSize + 32, the last padding byte, which reads as STOP.
        i += 1;
        if (op >= OP_PUSH1 && op <= OP_PUSH32)
            i += static_cast<std::size_t>(op - OP_PUSH1 + 1);
    }
    // Gas is deducted only when the whole block passes; on any failure `gas` is left untouched and
    // the caller fails the frame.
    gas -= total;
    return StatusCode::Success;
}

/// Stack change of each opcode; the same at every revision that defines it.
constexpr const InstructionTable& kShapes = kInstructionTables[kNumRevisions - 1];

/// The dispatch loop. Runs until the frame ends; leaves the remaining gas in `st.gas`. Base gas
/// and stack bounds are checked once per basic block, on entering it; the traced instantiation
/// checks and charges them per instruction instead, so that each step reports its own gas.
// Inlined into the one function that runs it (interpreter.cpp's, aligned to a cache line and
// built per processor level; interpreter_traced.cpp's), so that each gets its own copy of it.
template <bool Traced>
[[gnu::always_inline]] inline StatusCode run(ExecutionState& st) {
    // Only the traced instantiation reads the tracer and the step fields below; the plain one
    // leaves them unused.
    [[maybe_unused]] Tracer* const tracer = st.tracer;
    // pc, sp and gas are copied into locals so they can stay in registers; st.gas is refreshed
    // only around out-of-line work and at exit.
    const std::uint8_t* pc = st.codeBegin;
    uint256* sp = st.stackBase;
    std::int64_t gas = st.gas;
    [[maybe_unused]] std::int64_t stepGas = 0;   // gas before the traced instruction
    [[maybe_unused]] bool stepOpen = false;      // onStep reported, onStepEnd not yet

// The only way out of run, used for normal ends too (STOP, RETURN, SELFDESTRUCT). It writes the
// gas back and, when traced, closes the open step with the same status. The reported cost adds
// st.childGasLeft, zeroed before each step, so it adds nothing unless the instruction sets it.
#define ORVEX_FAIL(status)                                                              \
    do {                                                                                \
        st.gas = gas;                                                                   \
        if constexpr (Traced) {                                                         \
            if (stepOpen)                                                               \
                tracer->onStepEnd(stepGas - gas + st.childGasLeft, (status));           \
        }                                                                               \
        return (status);                                                                \
    } while (0)
    // Runs an out-of-line instruction with gas handed over through the state.
#define ORVEX_OUTLINE(expr)                   \
    do {                                      \
        st.gas = gas;                         \
        const StatusCode status_ = (expr);    \
        gas = st.gas;                         \
        if (status_ != StatusCode::Success)   \
            ORVEX_FAIL(status_);              \
    } while (0)
    // Gas goes through the state around the growth so that its address never escapes and it
    // can stay in a register.
#define ORVEX_EXPAND(offset, size)                          \
    do {                                                    \
        if (!st.memory.covers(offset, size)) {              \
            st.gas = gas;                                   \
            if (!st.memory.expand(st.gas, offset, size))    \
                ORVEX_FAIL(StatusCode::OutOfGas);           \
            gas = st.gas;                                   \
        }                                                   \
    } while (0)
// Dynamic charges such as copy words and EXP's exponent bytes, on top of the base gas already
// taken on block entry or per step.
#define ORVEX_CHARGE(amount)                     \
    do {                                         \
        gas -= (amount);                         \
        if (gas < 0)                             \
            ORVEX_FAIL(StatusCode::OutOfGas);    \
    } while (0)
// sp - stackBase is the current height. The unsigned compare tests stackMin <= h <= stackMin +
// stackSpan in one step: a height below stackMin wraps to a huge value. Example: stackMin 2, span
// 1022 sends h = 1 to the exact walk and lets h = 5 through. kBlockNeverFits (0x7fff) exceeds
// every height, so such blocks always take the exact walk.
#define ORVEX_ENTER_BLOCK(at)                                                               \
    if constexpr (!Traced) {                                                                \
        const BlockInfo b_ = st.blocks[(at) - st.codeBegin];                                \
        const auto h_ = sp - st.stackBase;                                                  \
        if (gas < b_.gas ||                                                                 \
            static_cast<std::uint64_t>(h_ - b_.stackMin) > b_.stackSpan) [[unlikely]] {    \
            st.gas = gas;                                                                   \
            const StatusCode s_ = enterBlockExact(                                          \
                st.rev, st.codeBegin, static_cast<std::size_t>((at) - st.codeBegin), h_,     \
                st.gas);                                                                    \
            if (s_ != StatusCode::Success)                                                  \
                ORVEX_FAIL(s_);                                                             \
            gas = st.gas;                                                                   \
        } else {                                                                            \
            gas -= b_.gas;                                                                  \
        }                                                                                   \
    }
    // Moves to the next instruction.
#define ORVEX_NEXT(opcode)                    \
    {                                         \
        sp += kShapes[opcode].stackChange;    \
        ++pc;                                 \
        continue;                             \
    }
    // Moves past an instruction that ends its block into the next block.
#define ORVEX_NEXT_BLOCK(opcode)              \
    {                                         \
        sp += kShapes[opcode].stackChange;    \
        ++pc;                                 \
        ORVEX_ENTER_BLOCK(pc);                \
        continue;                             \
    }
// PUSH needs no table lookup: the data is read from the padded code, the stack grows by one and pc
// skips opcode plus n data bytes.
#define ORVEX_PUSH_CASE(n)                      \
    case OP_PUSH##n:                            \
        loadPush<n>(sp[0], pc + 1);             \
        pc += n + 1;                            \
        ++sp;                                   \
        continue;
// sp points one past the top, so DUP1 copies sp[-1]; SWAPn exchanges sp[-1] with sp[-1-n].
#define ORVEX_DUP_CASE(n) \
    case OP_DUP##n:       \
        sp[0] = sp[-(n)]; \
        ++sp;             \
        ++pc;             \
        continue;
#define ORVEX_SWAP_CASE(n)                 \
    case OP_SWAP##n:                       \
        std::swap(sp[-1], sp[-1 - (n)]);   \
        ++pc;                              \
        continue;

    // Position 0 is always a block entry, so the first block's gas and stack bounds are checked
    // before any instruction runs.
    ORVEX_ENTER_BLOCK(pc);
    for (;;) {
        const std::uint8_t op = *pc;
        // Each step first closes the previous one with its gas used, then checks stop, then
        // reports this instruction before charging it, so the tracer sees the state the
        // instruction starts from.
        if constexpr (Traced) {
            if (stepOpen)
                tracer->onStepEnd(stepGas - gas + st.childGasLeft, StatusCode::Success);
            stepOpen = false;
            // A stop request ends the frame as InternalError before the next instruction runs.
            if (tracer->stopRequested())
                ORVEX_FAIL(StatusCode::InternalError);
            stepGas = gas;
            stepOpen = true;
            st.childGasLeft = 0;
            // Checks the plain loop makes per block are made here per instruction, in the same
            // order as enterBlockExact; only INVALID is told apart from other undefined opcodes.
            const auto height = sp - st.stackBase;
            StepView view;
            view.pc = static_cast<std::uint64_t>(pc - st.codeBegin);
            view.op = op;
            view.gas = gas;
            view.refund = st.refund;
            view.depth = st.msg.depth;
            view.stack = {st.stackBase, static_cast<std::size_t>(height)};
            view.memory = {st.memory.data(), st.memory.size()};
            view.msg = &st.msg;
            view.host = &st.host;
            tracer->onStep(view);
            const InstructionEntry e = kInstructionTables[static_cast<std::size_t>(st.rev)][op];
            if (e.gas < 0)
                ORVEX_FAIL(op == OP_INVALID ? StatusCode::InvalidInstruction
                                            : StatusCode::UndefinedInstruction);
            if (height < e.stackRequired)
                ORVEX_FAIL(StatusCode::StackUnderflow);
            if (height + e.stackChange > kStackLimit)
                ORVEX_FAIL(StatusCode::StackOverflow);
            ORVEX_CHARGE(e.gas);
        }
        // Operands sit at sp[-1] (top), sp[-2] and so on; results overwrite the deepest operand
        // slot, and ORVEX_NEXT then moves sp by the opcode's stack change from kShapes.
        switch (op) {
        case OP_STOP:
            ORVEX_FAIL(StatusCode::Success);
        case OP_ADD:
            sp[-2] = sp[-1] + sp[-2];
            ORVEX_NEXT(OP_ADD);
        case OP_MUL:
            sp[-2] = sp[-1] * sp[-2];
            ORVEX_NEXT(OP_MUL);
        // Top minus second, per the stack order: sp[-1] is the first operand.
        case OP_SUB:
            sp[-2] = sp[-1] - sp[-2];
            ORVEX_NEXT(OP_SUB);
        case OP_DIV:
            sp[-2] = sp[-1] / sp[-2];
            ORVEX_NEXT(OP_DIV);
        case OP_SDIV:
            sp[-2] = sdiv(sp[-1], sp[-2]);
            ORVEX_NEXT(OP_SDIV);
        case OP_MOD:
            sp[-2] = sp[-1] % sp[-2];
            ORVEX_NEXT(OP_MOD);
        case OP_SMOD:
            sp[-2] = smod(sp[-1], sp[-2]);
            ORVEX_NEXT(OP_SMOD);
        case OP_ADDMOD:
            sp[-3] = addmod(sp[-1], sp[-2], sp[-3]);
            ORVEX_NEXT(OP_ADDMOD);
        case OP_MULMOD:
            sp[-3] = mulmod(sp[-1], sp[-2], sp[-3]);
            ORVEX_NEXT(OP_MULMOD);
        case OP_EXP: {
            // Example: exponent 0x1234 has 2 significant bytes, so at SpuriousDragon or later this
            // charges 100 on top of the base gas, and 20 before it.
            const std::int64_t perByte = st.atLeast(Revision::SpuriousDragon) ? 50 : 10;
            ORVEX_CHARGE(static_cast<std::int64_t>(sp[-2].countSignificantBytes()) * perByte);
            sp[-2] = exp(sp[-1], sp[-2]);
            ORVEX_NEXT(OP_EXP);
        }
        case OP_SIGNEXTEND:
            sp[-2] = signextend(sp[-1], sp[-2]);
            ORVEX_NEXT(OP_SIGNEXTEND);
        case OP_LT:
            sp[-2] = fromBool(sp[-1] < sp[-2]);
            ORVEX_NEXT(OP_LT);
        case OP_GT:
            sp[-2] = fromBool(sp[-1] > sp[-2]);
            ORVEX_NEXT(OP_GT);
        case OP_SLT:
            sp[-2] = fromBool(slt(sp[-1], sp[-2]));
            ORVEX_NEXT(OP_SLT);
        case OP_SGT:
            sp[-2] = fromBool(sgt(sp[-1], sp[-2]));
            ORVEX_NEXT(OP_SGT);
        case OP_EQ:
            sp[-2] = fromBool(sp[-1] == sp[-2]);
            ORVEX_NEXT(OP_EQ);
        case OP_ISZERO:
            sp[-1] = fromBool(sp[-1].isZero());
            ORVEX_NEXT(OP_ISZERO);
        case OP_AND:
            sp[-2] = sp[-1] & sp[-2];
            ORVEX_NEXT(OP_AND);
        case OP_OR:
            sp[-2] = sp[-1] | sp[-2];
            ORVEX_NEXT(OP_OR);
        case OP_XOR:
            sp[-2] = sp[-1] ^ sp[-2];
            ORVEX_NEXT(OP_XOR);
        case OP_NOT:
            sp[-1] = ~sp[-1];
            ORVEX_NEXT(OP_NOT);
        case OP_BYTE:
            sp[-2] = byteAt(sp[-1], sp[-2]);
            ORVEX_NEXT(OP_BYTE);
        // Shifts take the shift amount from the top and the value from the second slot, hence the
        // reversed operands.
        case OP_SHL:
            sp[-2] = sp[-2] << sp[-1];
            ORVEX_NEXT(OP_SHL);
        case OP_SHR:
            sp[-2] = sp[-2] >> sp[-1];
            ORVEX_NEXT(OP_SHR);
        case OP_SAR:
            sp[-2] = sar(sp[-2], sp[-1]);
            ORVEX_NEXT(OP_SAR);
        case OP_SHA3: {
            // A zero size makes the range covered at any offset, so memory is not grown and sp[-1]
            // may be any value; that is why the data pointer is not formed then.
            ORVEX_EXPAND(sp[-1], sp[-2]);
            // After ORVEX_EXPAND, a nonzero size lies within memory, so low64 of size and offset
            // are exact.
            const std::uint64_t size = sp[-2].isZero() ? 0 : sp[-2].low64();
            ORVEX_CHARGE(wordCost(size, 6));
            std::uint8_t digest[32];
            crypto::keccak256(size == 0 ? nullptr : st.memory.data() + sp[-1].low64(),
                              static_cast<std::size_t>(size), digest);
            sp[-2] = uint256::fromBigEndian(digest, 32);
            ORVEX_NEXT(OP_SHA3);
        }
        case OP_ADDRESS:
            sp[0] = fromAddress(st.msg.recipient);
            ORVEX_NEXT(OP_ADDRESS);
        case OP_BALANCE:
            ORVEX_OUTLINE(opBalance(st, sp));
            ORVEX_NEXT(OP_BALANCE);
        case OP_ORIGIN:
            sp[0] = fromAddress(st.host.txContext().origin);
            ORVEX_NEXT(OP_ORIGIN);
        case OP_CALLER:
            sp[0] = fromAddress(st.msg.sender);
            ORVEX_NEXT(OP_CALLER);
        case OP_CALLVALUE:
            sp[0] = st.msg.value;
            ORVEX_NEXT(OP_CALLVALUE);
        case OP_CALLDATALOAD: {
            std::uint8_t word[32];
            copyPadded(word, st.msg.input, sp[-1], 32);
            sp[-1] = uint256::fromBigEndian(word, 32);
            ORVEX_NEXT(OP_CALLDATALOAD);
        }
        case OP_CALLDATASIZE:
            sp[0] = uint256(static_cast<std::uint64_t>(st.msg.input.size()));
            ORVEX_NEXT(OP_CALLDATASIZE);
        // Both share one path: memory offset at sp[-1], source offset at sp[-2], size at sp[-3];
        // only the source differs, and ORVEX_NEXT(op) pops three for either.
        case OP_CALLDATACOPY:
        case OP_CODECOPY: {
            ORVEX_EXPAND(sp[-1], sp[-3]);
            const std::uint64_t size = sp[-3].isZero() ? 0 : sp[-3].low64();
            ORVEX_CHARGE(wordCost(size, 3));
            if (size != 0)
                copyPadded(st.memory.data() + sp[-1].low64(),
                           op == OP_CODECOPY ? st.code.view() : st.msg.input, sp[-2], size);
            ORVEX_NEXT(op);
        }
        case OP_CODESIZE:
            sp[0] = uint256(static_cast<std::uint64_t>(st.code.codeSize));
            ORVEX_NEXT(OP_CODESIZE);
        case OP_GASPRICE:
            sp[0] = st.host.txContext().gasPrice;
            ORVEX_NEXT(OP_GASPRICE);
        case OP_EXTCODESIZE:
            ORVEX_OUTLINE(opExtCodeSize(st, sp));
            ORVEX_NEXT(OP_EXTCODESIZE);
        case OP_EXTCODECOPY:
            ORVEX_OUTLINE(opExtCodeCopy(st, sp));
            ORVEX_NEXT(OP_EXTCODECOPY);
        case OP_RETURNDATASIZE:
            sp[0] = uint256(static_cast<std::uint64_t>(st.returnData.size()));
            ORVEX_NEXT(OP_RETURNDATASIZE);
        case OP_RETURNDATACOPY: {
            const uint256& dataOffset = sp[-2];
            const uint256& sizeWord = sp[-3];
            const std::uint64_t available = st.returnData.size();
            // Unlike the other copies, reading past the return data fails the frame. The check is
            // written as size > available - offset so it cannot wrap; offset <= available is
            // tested first. Example: available 32, offset 30, size 4 gives 4 > 2, so it fails.
            if (!dataOffset.fitsUint64() || !sizeWord.fitsUint64() ||
                dataOffset.low64() > available || sizeWord.low64() > available - dataOffset.low64())
                ORVEX_FAIL(StatusCode::InvalidMemoryAccess);
            // Bounds are checked before expansion, so a bad read fails before any memory growth is
            // charged.
            ORVEX_EXPAND(sp[-1], sizeWord);
            const std::uint64_t size = sizeWord.low64();
            ORVEX_CHARGE(wordCost(size, 3));
            if (size != 0)
                std::memcpy(st.memory.data() + sp[-1].low64(),
                            st.returnData.data() + dataOffset.low64(),
                            static_cast<std::size_t>(size));
            ORVEX_NEXT(OP_RETURNDATACOPY);
        }
        case OP_EXTCODEHASH:
            ORVEX_OUTLINE(opExtCodeHash(st, sp));
            ORVEX_NEXT(OP_EXTCODEHASH);
        case OP_BLOCKHASH:
            ORVEX_OUTLINE(opBlockHash(st, sp));
            ORVEX_NEXT(OP_BLOCKHASH);
        case OP_COINBASE:
            sp[0] = fromAddress(st.host.txContext().coinbase);
            ORVEX_NEXT(OP_COINBASE);
        case OP_TIMESTAMP:
            sp[0] = uint256(static_cast<std::uint64_t>(st.host.txContext().timestamp));
            ORVEX_NEXT(OP_TIMESTAMP);
        case OP_NUMBER:
            sp[0] = uint256(static_cast<std::uint64_t>(st.host.txContext().number));
            ORVEX_NEXT(OP_NUMBER);
        case OP_DIFFICULTY:
            sp[0] = st.host.txContext().difficulty;
            ORVEX_NEXT(OP_DIFFICULTY);
        case OP_GASLIMIT:
            sp[0] = uint256(static_cast<std::uint64_t>(st.host.txContext().gasLimit));
            ORVEX_NEXT(OP_GASLIMIT);
        case OP_CHAINID:
            sp[0] = st.host.txContext().chainId;
            ORVEX_NEXT(OP_CHAINID);
        case OP_SELFBALANCE:
            ORVEX_OUTLINE(opSelfBalance(st, sp));
            ORVEX_NEXT(OP_SELFBALANCE);
        case OP_BASEFEE:
            sp[0] = st.host.txContext().baseFee;
            ORVEX_NEXT(OP_BASEFEE);
        case OP_POP:
            ORVEX_NEXT(OP_POP);
        case OP_MLOAD:
            ORVEX_EXPAND(sp[-1], std::uint64_t{32});
            sp[-1] = uint256::fromBigEndian(st.memory.data() + sp[-1].low64(), 32);
            ORVEX_NEXT(OP_MLOAD);
        case OP_MSTORE:
            ORVEX_EXPAND(sp[-1], std::uint64_t{32});
            sp[-2].toBigEndian(st.memory.data() + sp[-1].low64());
            ORVEX_NEXT(OP_MSTORE);
        case OP_MSTORE8:
            ORVEX_EXPAND(sp[-1], std::uint64_t{1});
            st.memory.data()[sp[-1].low64()] = static_cast<std::uint8_t>(sp[-2].low64());
            ORVEX_NEXT(OP_MSTORE8);
        // SLOAD leaves the block open; only its base gas, which differs by revision, is in the
        // block sum.
        case OP_SLOAD:
            ORVEX_OUTLINE(opSload(st, sp));
            ORVEX_NEXT(OP_SLOAD);
        case OP_SSTORE:
            // SSTORE ends its block: the next block's base gas is charged only after SSTORE's
            // outcome, which depends on the gas left.
            ORVEX_OUTLINE(opSstore(st, sp));
            ORVEX_NEXT_BLOCK(OP_SSTORE);
        case OP_JUMP: {
            // Checked only on jumps taken: every loop passes through one, so a set interrupt is
            // seen before code can run indefinitely.
            if (st.interrupt->load(std::memory_order_relaxed)) [[unlikely]]
                ORVEX_FAIL(StatusCode::Interrupted);
            const uint256& dest = sp[-1];
            if (!dest.fitsUint64() || !st.code.isJumpdest(dest.low64()))
                ORVEX_FAIL(StatusCode::BadJumpDestination);
            // pc now sits on the JUMPDEST. The plain loop charges the block entered there, which
            // includes the JUMPDEST, and steps past it; the traced loop runs it as its own step.
            pc = st.codeBegin + dest.low64();
            --sp;
            if constexpr (Traced)
                continue;
            ORVEX_ENTER_BLOCK(pc);
            ++pc;
            continue;
        }
        case OP_JUMPI: {
            // Only a taken jump checks the interrupt and the destination; a zero condition falls
            // through to the block entered right after JUMPI.
            if (!sp[-2].isZero()) {
                if (st.interrupt->load(std::memory_order_relaxed)) [[unlikely]]
                    ORVEX_FAIL(StatusCode::Interrupted);
                const uint256& dest = sp[-1];
                if (!dest.fitsUint64() || !st.code.isJumpdest(dest.low64()))
                    ORVEX_FAIL(StatusCode::BadJumpDestination);
                pc = st.codeBegin + dest.low64();
                sp -= 2;
                if constexpr (Traced)
                    continue;
                ORVEX_ENTER_BLOCK(pc);
                ++pc;
                continue;
            }
            ORVEX_NEXT_BLOCK(OP_JUMPI);
        }
        case OP_PC:
            sp[0] = uint256(static_cast<std::uint64_t>(pc - st.codeBegin));
            ORVEX_NEXT(OP_PC);
        case OP_MSIZE:
            sp[0] = uint256(static_cast<std::uint64_t>(st.memory.size()));
            ORVEX_NEXT(OP_MSIZE);
        case OP_GAS:
            // Blocks end at GAS, so nothing after it has been charged and the value pushed equals
            // what instruction-by-instruction charging would leave.
            sp[0] = uint256(static_cast<std::uint64_t>(gas));
            ORVEX_NEXT_BLOCK(OP_GAS);
        case OP_JUMPDEST:
            // Paid for on entering the block: by the jump that landed here, or by the block
            // that falls through into it. Those that follow it are too, so a run of them is
            // passed over at once.
            if constexpr (!Traced) {
                // A JUMPDEST is reached here by falling through, or as the second of a run after a
                // jump stepped past the first; its gas and that of the JUMPDESTs after it are
                // already paid, so the run is skipped at once.
                pc = skipJumpdests(pc + 1);
                continue;
            }
            // Traced runs report each JUMPDEST as a step, charged by the per-step check above.
            ORVEX_NEXT(OP_JUMPDEST);
            ORVEX_PUSH_CASE(1) ORVEX_PUSH_CASE(2) ORVEX_PUSH_CASE(3) ORVEX_PUSH_CASE(4)
            ORVEX_PUSH_CASE(5) ORVEX_PUSH_CASE(6) ORVEX_PUSH_CASE(7) ORVEX_PUSH_CASE(8)
            ORVEX_PUSH_CASE(9) ORVEX_PUSH_CASE(10) ORVEX_PUSH_CASE(11) ORVEX_PUSH_CASE(12)
            ORVEX_PUSH_CASE(13) ORVEX_PUSH_CASE(14) ORVEX_PUSH_CASE(15) ORVEX_PUSH_CASE(16)
            ORVEX_PUSH_CASE(17) ORVEX_PUSH_CASE(18) ORVEX_PUSH_CASE(19) ORVEX_PUSH_CASE(20)
            ORVEX_PUSH_CASE(21) ORVEX_PUSH_CASE(22) ORVEX_PUSH_CASE(23) ORVEX_PUSH_CASE(24)
            ORVEX_PUSH_CASE(25) ORVEX_PUSH_CASE(26) ORVEX_PUSH_CASE(27) ORVEX_PUSH_CASE(28)
            ORVEX_PUSH_CASE(29) ORVEX_PUSH_CASE(30) ORVEX_PUSH_CASE(31) ORVEX_PUSH_CASE(32)
            ORVEX_DUP_CASE(1) ORVEX_DUP_CASE(2) ORVEX_DUP_CASE(3) ORVEX_DUP_CASE(4)
            ORVEX_DUP_CASE(5) ORVEX_DUP_CASE(6) ORVEX_DUP_CASE(7) ORVEX_DUP_CASE(8)
            ORVEX_DUP_CASE(9) ORVEX_DUP_CASE(10) ORVEX_DUP_CASE(11) ORVEX_DUP_CASE(12)
            ORVEX_DUP_CASE(13) ORVEX_DUP_CASE(14) ORVEX_DUP_CASE(15) ORVEX_DUP_CASE(16)
            ORVEX_SWAP_CASE(1) ORVEX_SWAP_CASE(2) ORVEX_SWAP_CASE(3) ORVEX_SWAP_CASE(4)
            ORVEX_SWAP_CASE(5) ORVEX_SWAP_CASE(6) ORVEX_SWAP_CASE(7) ORVEX_SWAP_CASE(8)
            ORVEX_SWAP_CASE(9) ORVEX_SWAP_CASE(10) ORVEX_SWAP_CASE(11) ORVEX_SWAP_CASE(12)
            ORVEX_SWAP_CASE(13) ORVEX_SWAP_CASE(14) ORVEX_SWAP_CASE(15) ORVEX_SWAP_CASE(16)
        case OP_LOG0:
        case OP_LOG1:
        case OP_LOG2:
        case OP_LOG3:
        case OP_LOG4:
            // op - OP_LOG0 is the topic count, 0 to 4; the stack change of op is looked up at run
            // time, as op is not a constant here.
            ORVEX_OUTLINE(opLog(st, sp, op - OP_LOG0));
            ORVEX_NEXT(op);
        case OP_CREATE:
            // CREATE, CREATE2 and the calls end their blocks, so the next block is checked and
            // charged against the gas left after the child frame.
            ORVEX_OUTLINE(opCreate(st, sp, CallKind::Create));
            ORVEX_NEXT_BLOCK(OP_CREATE);
        case OP_CREATE2:
            ORVEX_OUTLINE(opCreate(st, sp, CallKind::Create2));
            ORVEX_NEXT_BLOCK(OP_CREATE2);
        case OP_CALL:
            ORVEX_OUTLINE(opCall(st, sp, CallKind::Call, false));
            ORVEX_NEXT_BLOCK(OP_CALL);
        case OP_CALLCODE:
            ORVEX_OUTLINE(opCall(st, sp, CallKind::CallCode, false));
            ORVEX_NEXT_BLOCK(OP_CALLCODE);
        case OP_DELEGATECALL:
            ORVEX_OUTLINE(opCall(st, sp, CallKind::DelegateCall, false));
            ORVEX_NEXT_BLOCK(OP_DELEGATECALL);
        case OP_STATICCALL:
            // STATICCALL is a plain call with the static flag set.
            ORVEX_OUTLINE(opCall(st, sp, CallKind::Call, true));
            ORVEX_NEXT_BLOCK(OP_STATICCALL);
        case OP_RETURN:
        case OP_REVERT: {
            ORVEX_EXPAND(sp[-1], sp[-2]);
            // A zero size leaves the output range unset, since the offset may then be any value.
            if (!sp[-2].isZero()) {
                st.outputOffset = sp[-1].low64();
                st.outputSize = sp[-2].low64();
            }
            ORVEX_FAIL(op == OP_RETURN ? StatusCode::Success : StatusCode::Revert);
        }
        case OP_INVALID:
            ORVEX_FAIL(StatusCode::InvalidInstruction);
        case OP_SELFDESTRUCT:
            ORVEX_OUTLINE(opSelfDestruct(st, sp));
            // SELFDESTRUCT ends the frame as Success once its helper succeeds.
            ORVEX_FAIL(StatusCode::Success);
        default:
            // Blocks holding an undefined opcode fail on entry.
            ORVEX_FAIL(StatusCode::InternalError);
        }
    }
#undef ORVEX_FAIL
#undef ORVEX_OUTLINE
#undef ORVEX_EXPAND
#undef ORVEX_CHARGE
#undef ORVEX_ENTER_BLOCK
#undef ORVEX_NEXT
#undef ORVEX_NEXT_BLOCK
#undef ORVEX_PUSH_CASE
#undef ORVEX_DUP_CASE
#undef ORVEX_SWAP_CASE
}

}  // namespace

}  // namespace orvex::evm
