// The challenge window's verdicts: applying a dispute result once, the slash it queues, the
// dispute-event and slash queues the gateway drains, and the finality events listeners receive.

#include <algorithm>
#include <chrono>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"
#include "orvex/common/log.hpp"

namespace orvex::app {

// A different challenger gives a different key, so the same verdict for one height from two
// challengers is applied twice.
std::string disputeKey(std::int64_t height, bool valid, const Address& challenger) {
    return formatf("%d|%t|%s", height, valid, hexData(challenger.view()));
}

// An injected clock, when set, replaces the system clock for every dedupe time and every
// DisputeAt.
std::int64_t OrvexApp::nowSeconds() const {
    if (clock_)
        return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// DisputeDedupe has no lock of its own, so callers must hold mu_.
void OrvexApp::loadDisputeDedupeLocked() {
    disputeDedupe_.load(nowSeconds());
}

bool OrvexApp::markDisputeHandledLocked(const std::string& key) {
    return disputeDedupe_.markHandled(key, nowSeconds());
}

// Takes mu_ itself because the dedupe record is guarded only by the application lock.
std::size_t OrvexApp::disputeDedupeEntries() {
    std::lock_guard lock(mu_);
    return disputeDedupe_.size();
}

// Listeners are guarded by finalityMu_ alone, apart from mu_.
void OrvexApp::SubscribeFinality(FinalityListener listener) {
    std::lock_guard lock(finalityMu_);
    finalityListeners_.push_back(std::move(listener));
}

// Listeners run synchronously, in subscription order, with finalityMu_ held; the event is built
// only when at least one listener is subscribed.
void OrvexApp::notifyFinalityLocked(FinalityEvent::Kind kind, bool byVerdict, DisputeEvent block) {
    std::lock_guard lock(finalityMu_);
    if (finalityListeners_.empty())
        return;
    const FinalityEvent ev{kind, byVerdict, std::move(block)};
    for (const auto& l : finalityListeners_)
        l(ev);
}

namespace {

// Valid, When, Challenger and the slash flags keep their defaults for the caller to fill.
DisputeEvent eventOf(const blockRecord& rec) {
    DisputeEvent ev;
    ev.Height = rec.Height;
    ev.BlockHash = rec.BlockHash;
    ev.TraceRoot = rec.TraceRoot;
    ev.Proposer = rec.Miner;
    ev.ReceiptRoot = rec.ReceiptRoot;
    ev.StateRoot = rec.StateRoot;
    ev.TxHashes = rec.TxHashes;
    return ev;
}

}  // namespace

void OrvexApp::maybeFinalizeOldLocked(std::int64_t now) {
    std::vector<std::int64_t> finalized =
        index_.maybeFinalizeOldLocked(now, s_.challengeWindowSec);
    // The index sweep has already changed the records; these early returns only skip building
    // events.
    if (finalized.empty())
        return;
    {
        std::lock_guard lock(finalityMu_);
        if (finalityListeners_.empty())
            return;
    }
    // Sorted by ascending height, so listeners hear of lower blocks first whatever order the index
    // returns.
    std::sort(finalized.begin(), finalized.end());
    for (const std::int64_t h : finalized) {
        auto it = index_.blockInfo.find(h);
        if (it != index_.blockInfo.end() && it->second) {
            DisputeEvent block = eventOf(*it->second);
            // A closed window finalizes the block as valid, reported with byVerdict false.
            block.Valid = true;
            notifyFinalityLocked(FinalityEvent::Kind::Finalized, false, std::move(block));
        }
    }
}

Status OrvexApp::ApplyDisputeResult(std::int64_t height, bool valid, const Address& challenger) {
    std::lock_guard lock(mu_);
    // The key is marked before the lookup, so a verdict for an unknown height fails once and
    // afterwards returns ok with no effect.
    if (!markDisputeHandledLocked(disputeKey(height, valid, challenger)))
        return ok();
    auto it = index_.blockInfo.find(height);
    if (it == index_.blockInfo.end() || !it->second)
        return fail(formatf("block %d not found", height));
    blockRecord& rec = *it->second;

    // Read before the valid branch clears it, for the schedule checks below.
    const std::int64_t expiry = rec.ChallengeExpiry;
    rec.Finalized = valid;
    rec.Invalidated = !valid;
    if (valid) {
        rec.ChallengeExpiry = 0;
        index_.updateFinalizedHeadLocked(rec);
    } else if (rec.Height == index_.finalizedHeadHeight) {
        index_.recomputeFinalizedHeadLocked();
    }
    // The cached next sweep time named this block's expiry, which may no longer be pending, so it
    // is reset.
    if (expiry > 0 && expiry == index_.nextFinalizeAt)
        index_.nextFinalizeAt = 0;
    // A block final before the verdict is pending again: the sweep must see it once more, or
    // it stays neither pending nor closed.
    if (!valid && expiry > 0 &&
        (index_.nextFinalizeAt == -1 || expiry < index_.nextFinalizeAt))
        index_.nextFinalizeAt = 0;
    rec.DisputeAt = nowSeconds();

    // The persist task gets its own record from cloneBlockRecord and asks for a snapshot.
    indexPersistTask task;
    task.block = cloneBlockRecord(it->second);
    task.snapshot = true;
    queueIndexPersist(std::move(task));

    DisputeEvent ev = eventOf(rec);
    ev.Valid = valid;
    ev.When = rec.DisputeAt;
    ev.Challenger = challenger;
    ev.SlashProposer = !valid;
    // A zero challenger still gets the proposer slashed but earns no reward.
    ev.RewardChallenger = !valid && !challenger.isZero();
    // The event is queued even when no slash is, for example for a proposer with a zero balance.
    if (ev.SlashProposer)
        if (auto slash = computeSlashLocked(ev))
            slashEvents_.push_back(std::move(*slash));
    // The event is queued before listeners hear of it, then moved into the notification.
    disputeEvents_.push_back(ev);
    notifyFinalityLocked(valid ? FinalityEvent::Kind::Finalized : FinalityEvent::Kind::Invalidated,
                         true, std::move(ev));
    return ok();
}

std::optional<SlashAction> OrvexApp::computeSlashLocked(const DisputeEvent& ev) {
    // The executor is not created for this: without one there is no balance to slash.
    exec::EmbeddedExec* e = exec_.load(std::memory_order_acquire);
    // Without an executor or an open state the base stays 0, and nothing is slashed.
    BigInt base = 0;
    if (e != nullptr)
        if (auto st = openState())
            base = toBigInt((*st)->getBalance(ev.Proposer));
    BigInt amount = base;
    // A share from 1 to 10000 basis points takes that part of the balance, otherwise the whole
    // balance is used: 1000 wei at 2500 gives 250.
    if (s_.slashBps >= 1 && s_.slashBps <= 10000)
        amount = shareAmount(base, s_.slashBps);
    // A positive cap lowers the amount: 250 with a cap of 100 gives 100; a cap of 0 means no cap.
    if (s_.slashAmount && *s_.slashAmount > 0 && amount > *s_.slashAmount)
        amount = *s_.slashAmount;
    if (amount <= 0)
        return std::nullopt;
    SlashAction a;
    a.Height = ev.Height;
    a.Proposer = ev.Proposer;
    a.Challenger = ev.Challenger;
    a.Reward = 0;
    // The reward is a share of the slashed amount, or of the priority fees the executor reports
    // now: 100 slashed at 5000 bps gives 50.
    if (ev.RewardChallenger && s_.challengerRewardBps > 0)
        a.Reward = s_.rewardFromSlash
                       ? shareAmount(amount, s_.challengerRewardBps)
                       : shareAmount(e != nullptr ? e->BlockPriorityFees() : BigInt(0),
                                     s_.challengerRewardBps);
    a.Amount = std::move(amount);
    a.When = ev.When;
    a.Bps = s_.slashBps;
    return a;
}

// Swapped out under mu_, so each event is returned to exactly one caller.
std::vector<DisputeEvent> OrvexApp::PopDisputeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(disputeEvents_, {});
}

std::vector<SlashAction> OrvexApp::PopSlashQueue() {
    std::lock_guard lock(mu_);
    return std::exchange(slashEvents_, {});
}

// Actions handed back go ahead of those queued meanwhile: requeuing [1, 3] with [4] waiting gives
// [1, 3, 4]; an empty list returns without taking the lock.
void OrvexApp::RequeueSlashAction(std::vector<SlashAction> actions) {
    if (actions.empty())
        return;
    std::lock_guard lock(mu_);
    actions.insert(actions.end(), std::make_move_iterator(slashEvents_.begin()),
                   std::make_move_iterator(slashEvents_.end()));
    slashEvents_ = std::move(actions);
}

}  // namespace orvex::app
