#include "orvex/exec/embedded_exec.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "orvex/common/log.hpp"
#include "orvex/core/genesis.hpp"
#include "orvex/core/message.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/core/stable_gas.hpp"
#include "orvex/core/state_transition.hpp"
#include "orvex/crypto/eip55.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/chain_extensions.hpp"
#include "orvex/evm/interpreter.hpp"
#include "orvex/evm/native_minter.hpp"
#include "orvex/evm/state_host.hpp"
#include "orvex/evm/status_text.hpp"
#include "orvex/exec/call_env.hpp"

namespace orvex::exec {

namespace {

constexpr std::uint64_t kStaticCallGas = 15'000'000;
constexpr std::uint64_t kSentinelDepositGas = 500'000;
constexpr std::uint64_t kValidatorDepositGas = 400'000;

/// Nodes the collector frees per step: a commit adding nodes waits for at most one step.
constexpr std::size_t kCollectStep = 512;
/// The collector works while the block thread is idle: from this long after a commit until the
/// next block begins. A chain is idle most of the time between blocks, and freeing beside a
/// block would take the CPU (and the memory bandwidth) that block needs.
constexpr auto kCollectIdle = std::chrono::milliseconds(20);
/// Backlog (nodes not counted, or doomed and not freed) past which the collector works beside
/// the blocks too: on a chain that is never idle.
constexpr std::size_t kCollectBusyBacklog = 64 * 1024;
/// Backlog past which a commit catches up itself: when the collector thread gets no CPU,
/// memory must not grow with the blocks meanwhile.
constexpr std::size_t kMaxCollectBacklog = 256 * 1024;
/// Accounts and storage slots a block's StateDB may hold loaded and still be carried on to the
/// next block: past it the next block opens the state afresh. With their decoded trie nodes an
/// account takes 0.9-1.5 kB and a slot 0.5-1 kB (dense to sparse loads), so the carried state
/// stays under about 190 MB.
constexpr std::size_t kMaxCarriedState = 128 * 1024;

constexpr std::string_view kErrGenesisNotFound =
    "genesis path not found; set ORVEX_GENESIS or pass ExecConfig.GenesisPath";

bool isRegularFile(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

/// The configured path (ORVEX_GENESIS at the program entry), or the first existing
/// non-directory of the search places.
Result<std::string> findGenesisPath(const std::string& configured) {
    if (!configured.empty())
        return configured;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::vector<std::filesystem::path> places;
    if (!ec) {
        places.push_back(cwd / "infra" / "genesis.json");
        places.push_back(cwd / ".." / "infra" / "genesis.json");
        places.push_back(cwd / ".." / ".." / "infra" / "genesis.json");
    }
    places.emplace_back("infra/genesis.json");
    places.emplace_back("/app/infra/genesis.json");
    for (const auto& p : places)
        if (isRegularFile(p))
            return p.string();
    return fail(std::string(kErrGenesisNotFound));
}

/// An OS error as Go words it: lower-case first letter.
std::string osErrorText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty())
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Result<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("open " + path + ": " + osErrorText(errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return fail("read " + path + ": " + osErrorText(err));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

/// Low 256 bits of `v` in two's complement, the way ABI packing treats big integers.
uint256 wrapToUint256(const BigInt& v) {
    if (v >= 0)
        return toUint256(v);
    const uint256 mag = toUint256(BigInt(-v));
    return uint256{} - mag;
}

std::array<std::uint8_t, 4> selectorOf(std::string_view signature) {
    const Hash h = crypto::keccak256(asBytes(signature));
    return {h[0], h[1], h[2], h[3]};
}

void appendWord(Bytes& out, const uint256& v) {
    const std::size_t at = out.size();
    out.resize(at + 32);
    v.toBigEndian(out.data() + at);
}

void appendAddressWord(Bytes& out, const Address& a) {
    const std::size_t at = out.size();
    out.resize(at + 32, 0);
    std::memcpy(out.data() + at + 12, a.data(), 20);
}

}  // namespace

struct EmbeddedExec::Impl {
    mutable std::mutex mu;
    mutable std::shared_mutex stateMu;

    std::shared_ptr<const core::ChainConfig> cfg;
    /// Key-value store of code and the hash-keyed trie node store (no preimages), shared with
    /// readers.
    std::shared_ptr<state::Database> stateDB;
    Hash lastRoot;  // guarded by stateMu
    Hash genesisRoot;
    /// The kept roots, oldest first, each retained in the node store once; lastRoot is the
    /// newest. Guarded by stateMu.
    std::deque<Hash> window;
    std::uint64_t rootsKept = ExecConfig::kDefaultStateRootsKept;

    // The collector thread frees what roots leaving the window (or readers done with them)
    // doomed. Requests and completions are counted under gcMu, which also guards the block
    // thread's state as the collector sees it.
    std::mutex gcMu;
    std::condition_variable gcCv;
    std::uint64_t gcRequested = 0;
    std::uint64_t gcDone = 0;
    bool gcStop = false;
    bool gcBlockOpen = false;
    std::chrono::steady_clock::time_point gcLastCommit;
    std::atomic<std::uint64_t> collectNanos{0};
    std::thread gcThread;

    std::optional<core::BlockContext> blockCtx;
    evm::VM vm;  // reused by every block; used under mu only
    std::unique_ptr<evm::ChainHostExtensions> ext;
    std::unique_ptr<evm::StateHost> evm;
    core::TransitionHooks hooks;

    std::optional<BigInt> blockFees;
    std::optional<BigInt> blockBaseFees;
    std::optional<BigInt> blockPriorityFees;
    // The part of the two above the coinbase was actually paid in native coin.
    std::optional<BigInt> nativeBaseFees;
    std::optional<BigInt> nativePriorityFees;

    Address coinbase;
    std::optional<core::Signer> signer;
    std::optional<core::Header> parentHdr;  // guarded by stateMu
    std::unique_ptr<core::Header> hdr;
    /// The last committed block's header: block finalization may still read it after
    /// CommitBlock, and through the next block's BeginBlock.
    std::unique_ptr<core::Header> sealedHdr;
    std::unique_ptr<state::StateDB> statedb;
    /// The last block's StateDB after its commit, which the next block carries on with (what
    /// it loaded stays loaded); null when it grew past kMaxCarriedState or no block committed.
    std::unique_ptr<state::StateDB> carried;
    std::optional<core::GasPool> gp;
    std::uint32_t txIndex = 0;
    std::uint64_t usedGas = 0;  // the block's running gas counter
    bool logApplyTx = false;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { stopCollector(); }

    bool blockOpen() const { return statedb != nullptr && hdr != nullptr; }

    /// One step of freeing; returns whether work is left.
    bool collectStep() {
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t n = stateDB->nodes().collect(kCollectStep);
        const auto dt = std::chrono::steady_clock::now() - t0;
        collectNanos.fetch_add(static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(dt).count()),
                               std::memory_order_relaxed);
        return n == kCollectStep;
    }

    /// Frees doomed nodes until none is left, one step at a time.
    void collectAll() {
        while (collectStep()) {
        }
    }

    /// Whether the collector may work now. Under gcMu.
    bool mayCollect(std::chrono::steady_clock::time_point now) const {
        if (stateDB->nodes().backlog() > kCollectBusyBacklog)
            return true;
        return !gcBlockOpen && now - gcLastCommit >= kCollectIdle;
    }

    void startCollector() {
        gcThread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "state-collect");
            // Not below the block thread's priority: a step holds the store's writer lock, which
            // the next commit needs, and a starved collector would stall the blocks behind it.
            std::unique_lock lock(gcMu);
            for (;;) {
                gcCv.wait(lock, [this] { return gcStop || gcRequested != gcDone; });
                if (gcStop)
                    return;
                const std::uint64_t target = gcRequested;
                // Idle: after the grace time since the last commit, with no block open.
                for (auto now = std::chrono::steady_clock::now(); !gcStop && !mayCollect(now);
                     now = std::chrono::steady_clock::now()) {
                    if (gcBlockOpen)
                        gcCv.wait(lock);
                    else
                        gcCv.wait_until(lock, gcLastCommit + kCollectIdle);
                }
                if (gcStop)
                    return;
                // Far behind, the run goes to the end: the backlog shows only the first nodes
                // of each freed subtree, so stopping once it looks small would let the rest pile
                // up on a chain that is never idle.
                const bool behind = stateDB->nodes().backlog() > kCollectBusyBacklog;
                lock.unlock();
                bool more = true;
                while (more) {
                    more = collectStep();
                    if (more) {
                        // A block began meanwhile: let it run, unless far behind.
                        std::lock_guard g(gcMu);
                        if (gcStop ||
                            (!behind && !mayCollect(std::chrono::steady_clock::now())))
                            break;
                    }
                }
                lock.lock();
                if (!more)
                    gcDone = target;
            }
        });
    }

    /// The block thread's state, for the collector.
    void blockBegun() {
        std::lock_guard lock(gcMu);
        gcBlockOpen = true;
    }
    void blockEnded(bool committed) {
        {
            std::lock_guard lock(gcMu);
            gcBlockOpen = false;
            if (committed) {
                gcLastCommit = std::chrono::steady_clock::now();
                ++gcRequested;
            }
        }
        gcCv.notify_all();
    }

    void stopCollector() {
        if (!gcThread.joinable())
            return;
        {
            std::lock_guard lock(gcMu);
            gcStop = true;
        }
        gcCv.notify_all();
        gcThread.join();
    }

    /// Makes `root` the newest kept root; returns the roots that left the window, still to be
    /// released. Under stateMu.
    std::vector<Hash> keepRoot(const Hash& root) {
        // The root was just committed (or is the empty state, which the store never holds).
        (void)stateDB->nodes().retain(root);
        window.push_back(root);
        std::vector<Hash> dropped;
        while (window.size() > rootsKept) {
            dropped.push_back(window.front());
            window.pop_front();
        }
        return dropped;
    }

    /// Drops everything of the block in progress but its header (moved out or reset by the
    /// caller); the last committed root and parent header stay.
    void closeBlock() {
        blockCtx.reset();
        evm.reset();
        ext.reset();
        hooks = {};
        statedb.reset();
        signer.reset();
        gp.reset();
        txIndex = 0;
        usedGas = 0;
        blockFees.reset();
        blockBaseFees.reset();
        blockPriorityFees.reset();
        nativeBaseFees.reset();
        nativePriorityFees.reset();
    }

    /// The host of the open block: the chain's precompile table (the native minter from its
    /// height) and the code-size view of precompiles.
    Result<evm::StateHost*> ensureEVM() {
        if (evm)
            return evm.get();
        if (!blockOpen())
            return fail("no active block");
        if (!blockCtx)
            blockCtx = blockContextOf(*cfg, *hdr);
        const core::Rules rules = cfg->rules(hdr->number, false, hdr->time);
        ext = std::make_unique<evm::ChainHostExtensions>(true);
        if (rules.IsOrvexNativeMinter)
            ext->add(evm::kNativeMinterAddress, std::make_shared<evm::NativeMinter>(
                                                    cfg->system.emissionController));
        evm = std::make_unique<evm::StateHost>(*statedb, vm, cfg->revision(hdr->number, hdr->time),
                                               core::blockTxContext(*blockCtx), evm::BlockHashFn{},
                                               ext.get());
        hooks = core::chainTransitionHooks(*cfg, hdr->number, hdr->coinbase);
        return evm.get();
    }

    Result<core::Receipt> applyTxLocked(const core::Transaction& tx);

    /// A protocol call from the coinbase (no nonce, no gas bought, no receipt).
    Status protocolCall(const Address& to, const Bytes& input, std::uint64_t gas,
                        const uint256& value);
};

EmbeddedExec::EmbeddedExec(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddedExec::~EmbeddedExec() = default;

Result<std::unique_ptr<EmbeddedExec>> EmbeddedExec::NewEmbeddedExec(const ExecConfig& config) {
    auto path = findGenesisPath(config.GenesisPath);
    if (!path)
        return fail(path.error());
    logf("[exec] using genesis: %s", *path);

    auto text = readWholeFile(*path);
    if (!text)
        return fail(text.error().wrap("read genesis"));
    auto genesis = core::Genesis::parse(*text);
    if (!genesis)
        return fail(genesis.error().wrap("unmarshal genesis"));

    auto db = std::make_shared<state::Database>();
    auto committed = core::commitGenesis(*genesis, db);
    if (!committed) {
        // A genesis the engine cannot commit (bad fork order, no configuration) leaves nothing
        // to run: the node must not start on it.
        logf("[exec] genesis commit failed: %v", committed.error());
        std::exit(1);
    }
    const core::ChainConfig& cc = *genesis->config;
    logf("[exec] chainConfig loaded: chainID=%v OrvexNativeMinterBlock=%v", cc.chainId,
         cc.orvexNativeMinterBlock);

    auto impl = std::make_unique<Impl>();
    auto withSystem = std::make_shared<core::ChainConfig>(cc);
    withSystem->system = config.System;
    impl->cfg = std::move(withSystem);
    impl->stateDB = std::move(db);
    impl->lastRoot = committed->stateRoot;
    impl->genesisRoot = committed->stateRoot;
    impl->rootsKept = std::max<std::uint64_t>(config.StateRootsKept, 1);
    (void)impl->keepRoot(impl->lastRoot);
    if (committed->state->carryOver(kMaxCarriedState))
        impl->carried = std::move(committed->state);
    impl->startCollector();
    impl->parentHdr = committed->header;
    impl->logApplyTx = config.ApplyLog;
    impl->coinbase = config.Coinbase.isZero() ? genesis->coinbase : config.Coinbase;
    return std::unique_ptr<EmbeddedExec>(new EmbeddedExec(std::move(impl)));
}

void EmbeddedExec::SetCoinbase(const Address& coinbase) {
    std::lock_guard lock(impl_->mu);
    if (!coinbase.isZero())
        impl_->coinbase = coinbase;
}

Status EmbeddedExec::BeginBlock(std::uint64_t height, std::uint64_t time) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    if (s.statedb)
        return fail("previous block not committed");
    // Only this thread (holding mu) writes parentHdr, so reading it without stateMu is safe.
    if (!s.parentHdr)
        return fail("no parent header available");
    const core::Header& parent = *s.parentHdr;

    auto h = std::make_unique<core::Header>();
    h->parentHash = parent.hash();
    h->coinbase = s.coinbase;
    h->number = height;
    h->gasLimit = parent.gasLimit;
    h->time = time;
    h->difficulty = parent.difficulty;
    h->baseFee = core::calcBaseFee(parent, uint256{kDefaultBaseFee});

    Result<std::unique_ptr<state::StateDB>> st = std::move(s.carried);
    if (!*st || (*st)->committedRoot() != s.lastRoot)
        st = state::StateDB::open(s.stateDB, s.lastRoot);
    if (!st)
        return fail(st.error().wrap("state.New"));
    s.blockBegun();

    s.hdr = std::move(h);
    s.statedb = std::move(*st);
    s.gp.emplace(s.hdr->gasLimit);
    s.txIndex = 0;
    s.usedGas = 0;
    s.blockFees = BigInt(0);
    s.blockBaseFees = BigInt(0);
    s.blockPriorityFees = BigInt(0);
    s.nativeBaseFees = BigInt(0);
    s.nativePriorityFees = BigInt(0);
    s.signer = core::makeSigner(*s.cfg, height, time);
    s.blockCtx = blockContextOf(*s.cfg, *s.hdr);
    s.evm.reset();
    if (auto e = s.ensureEVM(); !e)
        return fail(e.error());
    return ok();
}

Result<core::Receipt> EmbeddedExec::ApplyTx(BytesView raw) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    if (!s.statedb || !s.hdr || !s.gp)
        return fail("no active block: call BeginBlock first");
    auto tx = core::Transaction::decode(raw);
    if (!tx)
        return fail(tx.error().wrap("decode tx"));
    s.hooks.leaveBloom = false;
    return s.applyTxLocked(*tx);
}

Result<core::Receipt> EmbeddedExec::ApplyTxDecoded(const core::Transaction& tx, bool bloom) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    if (!s.statedb || !s.hdr || !s.gp)
        return fail("no active block: call BeginBlock first");
    s.hooks.leaveBloom = !bloom;
    return s.applyTxLocked(tx);
}

Result<core::Receipt> EmbeddedExec::Impl::applyTxLocked(const core::Transaction& tx) {
    const core::Signer sg = signer ? *signer : core::makeSigner(*cfg, hdr->number, hdr->time);
    const uint256* baseFee = hdr->baseFee ? &*hdr->baseFee : nullptr;
    auto msg = core::messageFromTransaction(tx, sg, baseFee);
    if (!msg)
        return fail(msg.error().wrap("tx to message"));
    auto host = ensureEVM();
    if (!host)
        return fail(host.error());

    // No snapshot around the transaction: what the engine changed before rejecting it (gas
    // taken from the pool or the sender) stays, as the block's other nodes do it.
    const core::TxInfo info{tx.typeByte(), tx.hash(), txIndex};
    auto receipt = core::applyTransaction(**host, *blockCtx, *msg, info, *gp, usedGas, hooks);
    if (!receipt)
        return fail(receipt.error());
    receipt->effectiveGasPrice = msg->gasPrice;

    if (logApplyTx) {
        std::optional<std::string> to;
        if (msg->to)
            to = crypto::toChecksumHex(*msg->to);
        logf("[ApplyTx] to=%s status=%d gasUsed=%d", to, receipt->status, receipt->gasUsed);
    }
    const BigInt used = receipt->gasUsed;
    const BigInt fee = used * toBigInt(msg->gasPrice);
    *blockFees += fee;
    if (hdr->baseFee) {
        const BigInt base = used * toBigInt(*hdr->baseFee);
        *blockBaseFees += base;
        if (fee > base)
            *blockPriorityFees += fee - base;
        // A stable-gas transaction settles its gas with the paymaster: the coinbase gets none
        // of it in native coin.
        if (!core::isStableGasMessage(*msg)) {
            *nativeBaseFees += base;
            if (fee > base)
                *nativePriorityFees += fee - base;
        }
    }
    hdr->gasUsed = usedGas;
    ++txIndex;
    return receipt;
}

BigInt EmbeddedExec::BlockFees() const {
    std::lock_guard lock(impl_->mu);
    return impl_->blockFees.value_or(BigInt(0));
}

BigInt EmbeddedExec::BlockBaseFees() const {
    std::lock_guard lock(impl_->mu);
    return impl_->blockBaseFees.value_or(BigInt(0));
}

BigInt EmbeddedExec::BlockPriorityFees() const {
    std::lock_guard lock(impl_->mu);
    return impl_->blockPriorityFees.value_or(BigInt(0));
}

BigInt EmbeddedExec::BlockNativeBaseFees() const {
    std::lock_guard lock(impl_->mu);
    return impl_->nativeBaseFees.value_or(BigInt(0));
}

BigInt EmbeddedExec::BlockNativePriorityFees() const {
    std::lock_guard lock(impl_->mu);
    return impl_->nativePriorityFees.value_or(BigInt(0));
}

Status EmbeddedExec::Impl::protocolCall(const Address& to, const Bytes& input, std::uint64_t gas,
                                        const uint256& value) {
    auto hostOr = ensureEVM();
    if (!hostOr)
        return fail(hostOr.error());
    evm::StateHost& host = **hostOr;
    evm::TxContext ctx = host.txContext();
    ctx.origin = hdr->coinbase;
    ctx.gasPrice = uint256{};
    host.setTxContext(ctx);
    // Logs of protocol calls belong to no transaction.
    statedb->setTxContext(Hash{}, txIndex);

    if (!value.isZero() && statedb->getBalance(hdr->coinbase) < value)
        return fail(std::string(evm::statusErrorText(evm::StatusCode::InsufficientBalance)));
    evm::Message frame;
    frame.kind = evm::CallKind::Call;
    frame.depth = 0;
    frame.gas = static_cast<std::int64_t>(gas);
    frame.sender = hdr->coinbase;
    frame.recipient = to;
    frame.codeAddress = to;
    frame.input = input;
    frame.value = value;
    const evm::CallResult r = host.call(frame);
    if (r.status != evm::StatusCode::Success)
        return fail(std::string(evm::statusErrorText(r.status)));
    return ok();
}

Status EmbeddedExec::DepositSentinelRewards(const Address& contract, const BigInt& sentinelShare,
                                            const BigInt& totalFees, std::int64_t blockHeight) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    if (!s.blockOpen())
        return fail("no active block");
    if (sentinelShare == 0)
        return ok();
    // deposit(uint256 blockHeight, uint256 totalFees, uint256 sentinelShare); big integers pack
    // as their low 256 bits, so packing itself cannot fail.
    static const auto kSelector = selectorOf("deposit(uint256,uint256,uint256)");
    Bytes input(kSelector.begin(), kSelector.end());
    appendWord(input, wrapToUint256(BigInt(blockHeight)));
    appendWord(input, wrapToUint256(totalFees));
    appendWord(input, wrapToUint256(sentinelShare));
    if (!fitsUint256(sentinelShare))
        return fail("sentinel reward share overflow");
    if (auto st = s.protocolCall(contract, input, kSentinelDepositGas, toUint256(sentinelShare));
        !st)
        return fail(st.error().wrap("sentinel reward call"));
    return ok();
}

Status EmbeddedExec::DepositValidatorRewards(const Address& contract, const Address& validator,
                                             std::uint64_t unlockAt, const BigInt& amount) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    if (!s.blockOpen())
        return fail("no active block");
    if (amount == 0)
        return ok();
    // deposit(address validator, uint64 unlockAt).
    static const auto kSelector = selectorOf("deposit(address,uint64)");
    Bytes input(kSelector.begin(), kSelector.end());
    appendAddressWord(input, validator);
    appendWord(input, uint256{unlockAt});
    if (!fitsUint256(amount))
        return fail("validator reward amount overflow");
    if (auto st = s.protocolCall(contract, input, kValidatorDepositGas, toUint256(amount)); !st)
        return fail(st.error().wrap("validator reward call"));
    return ok();
}

Result<Hash> EmbeddedExec::CommitBlock(const std::function<void()>& alongside) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    if (!s.blockOpen())
        return fail("no active block to commit");
    // The collector had the whole block to finish the previous ones' work; far behind, it gets
    // no CPU, and this commit catches up rather than let memory grow.
    if (s.stateDB->nodes().backlog() > kMaxCollectBacklog)
        s.collectAll();
    auto root = s.statedb->commit(s.cfg->IsEIP158(s.hdr->number), alongside);
    if (!root)
        return fail(root.error().wrap("state commit"));
    s.hdr->stateRoot = *root;
    std::vector<Hash> dropped;
    {
        std::unique_lock w(s.stateMu);
        s.lastRoot = *root;
        s.parentHdr = *s.hdr;
        dropped = s.keepRoot(*root);
    }
    s.sealedHdr = std::move(s.hdr);
    if (s.statedb->carryOver(kMaxCarriedState))
        s.carried = std::move(s.statedb);
    s.closeBlock();
    // Readers still holding a dropped root keep its nodes until they let go.
    for (const Hash& old : dropped)
        s.stateDB->nodes().release(old);
    s.blockEnded(true);
    return *root;
}

void EmbeddedExec::DiscardBlock() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    s.hdr.reset();
    s.closeBlock();
    s.blockEnded(false);
}

bool EmbeddedExec::blockOpen() const {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    return s.statedb != nullptr;
}

std::expected<Bytes, CallError> EmbeddedExec::StaticCall(const Address& from, const Address& to,
                                                         BytesView data,
                                                         std::uint64_t gas) const {
    const StateSnapshot snap = stateSnapshot();
    if (!snap.parentHdr)
        return std::unexpected(CallError{
            Error{"no parent header available; EmbeddedExec not properly initialized"}, {}});
    if (!snap.stateDB)
        return std::unexpected(CallError{Error{"state database not initialized"}, {}});
    auto st = state::StateDB::open(snap.stateDB, snap.lastRoot);
    if (!st)
        return std::unexpected(CallError{st.error().wrap("state.New"), {}});

    CallEnvironment env;
    fillCallEnvironment(env, *impl_->cfg, *snap.parentHdr, from, uint256{kDefaultBaseFee});
    // Readers run on many threads at once; each keeps its own interpreter.
    thread_local evm::VM vm;
    evm::StateHost host(**st, vm, env.revision, env.tx, evm::BlockHashFn{}, &env.extensions);

    return runTopLevelCall(host, from, to, data, clampToInt64(gas == 0 ? kStaticCallGas : gas),
                           uint256{}, /*isStatic=*/true);
}

StateSnapshot EmbeddedExec::stateSnapshot() const {
    std::shared_lock r(impl_->stateMu);
    StateSnapshot out;
    out.parentHdr = impl_->parentHdr;
    out.stateDB = impl_->stateDB;
    out.lastRoot = impl_->lastRoot;
    // Taken under stateMu, where the root is still in the window: a commit may drop it from
    // the window (and release it) as soon as the lock is gone.
    if (out.stateDB->nodes().retain(out.lastRoot))
        out.rootHold = std::make_shared<const StateRootHold>(out.stateDB, out.lastRoot);
    return out;
}

std::uint64_t EmbeddedExec::NextBlockGasLimit() const {
    std::shared_lock r(impl_->stateMu);
    return impl_->parentHdr ? impl_->parentHdr->gasLimit : 0;
}

bool EmbeddedExec::HasStateRoot(const Hash& root) const {
    if (root == state::kEmptyRoot)
        return true;
    std::shared_lock r(impl_->stateMu);
    return std::find(impl_->window.begin(), impl_->window.end(), root) != impl_->window.end();
}

Hash EmbeddedExec::GenesisStateRoot() const {
    return impl_->genesisRoot;
}

StateStoreStats EmbeddedExec::stateStoreStats() const {
    const Impl& s = *impl_;
    const trie::NodeDatabase& nodes = s.stateDB->nodes();
    StateStoreStats out;
    out.nodes = nodes.size();
    out.nodeBytes = nodes.byteSize();
    out.freedNodes = nodes.freed();
    out.pendingNodes = nodes.pending();
    out.collectSeconds =
        static_cast<double>(s.collectNanos.load(std::memory_order_relaxed)) * 1e-9;
    std::shared_lock r(s.stateMu);
    out.rootsKept = s.window.size();
    return out;
}

void EmbeddedExec::CollectState() {
    Impl& s = *impl_;
    s.collectAll();
    // Whatever the collector thread was asked to do is done now.
    {
        std::lock_guard lock(s.gcMu);
        s.gcDone = s.gcRequested;
    }
    s.gcCv.notify_all();
}

const core::ChainConfig& EmbeddedExec::chainConfig() const {
    return *impl_->cfg;
}

core::Header* EmbeddedExec::hdr() const {
    return impl_->hdr.get();
}

}  // namespace orvex::exec
