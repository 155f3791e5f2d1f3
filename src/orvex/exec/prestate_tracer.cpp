// The prestate tracer: every account a transaction touched as it stood before the transaction
// (balance, nonce, code, the storage slots it read or wrote), and in diff mode the changed
// accounts before and after, in the form clients of debug_trace* parse.

#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/evm/state_host.hpp"
#include "orvex/exec/tracers.hpp"

namespace orvex::exec {

namespace {

/// Bytes an account takes besides its code and slots (an estimate for the size bound).
constexpr std::size_t kAccountOverhead = 160;
// Estimated output bytes for one recorded storage slot, counted against the size bound.
constexpr std::size_t kSlotBytes = 140;

// Writes a word as 32 zero-padded bytes, the form storage keys and values take in the answer;
// balances use toHexQuantity instead.
std::string word64(const uint256& v) {
    const auto b = v.toBytes32();
    return hexData(BytesView(b.data(), b.size()));
}

}  // namespace

// One account's snapshot. The fields are optional so that the post side in diff mode can carry
// only what changed. exists records whether the account was there when it was looked up.
struct PrestateTracer::Account {
    bool exists = false;
    std::optional<uint256> balance;
    std::optional<std::uint64_t> nonce;
    std::optional<Bytes> code;
    std::map<uint256, uint256> storage;

    // Leaves out absent fields, a zero nonce and empty code. Slots come out in key order because
    // storage is a std::map.
    void write(JsonWriter& w) const {
        w.beginObject();
        if (balance)
            w.string("balance", toHexQuantity(*balance));
        if (nonce && *nonce != 0)
            w.uint64("nonce", *nonce);
        if (code && !code->empty())
            w.hexBytes("code", *code);
        if (!storage.empty()) {
            w.key("storage").beginObject();
            for (const auto& [k, v] : storage)
                w.string(word64(k), word64(v));
            w.endObject();
        }
        w.endObject();
    }
};

PrestateTracer::PrestateTracer(const TraceLimits& limits, PrestateTracerConfig config)
    : TxTracer(limits), config_(config) {}

PrestateTracer::~PrestateTracer() = default;

// Records an account only the first time it is seen, so later reads cannot overwrite its
// pre-transaction value. It does nothing before onTxStart sets st_. Code is counted twice because
// each byte becomes two hex digits, so 100 bytes of code add 160 + 200 bytes.
void PrestateTracer::lookup(const Address& addr) {
    if (st_ == nullptr || pre_.contains(addr))
        return;
    Account a;
    a.exists = st_->exists(addr);
    a.balance = st_->getBalance(addr);
    a.nonce = st_->getNonce(addr);
    const auto code = st_->getCode(addr);
    a.code = Bytes(code->begin(), code->end());
    addBytes(kAccountOverhead + 2 * a.code->size());
    pre_.emplace(addr, std::move(a));
}

// Records the account first so a slot always has an owner. The slot's value is taken on first
// access only. The find can fail only when st_ is still null.
void PrestateTracer::lookupSlot(const Address& addr, const uint256& key) {
    lookup(addr);
    auto it = pre_.find(addr);
    if (it == pre_.end() || it->second.storage.contains(key))
        return;
    it->second.storage.emplace(key, st_->getState(addr, key));
    addBytes(kSlotBytes);
}

// Keeps the state for lookups made during execution. For a creation, the new address comes from
// the sender's nonce as it stands before the transaction runs.
void PrestateTracer::onTxStart(state::StateDB& st, const core::Message& msg,
                               const Address& coinbase) {
    st_ = &st;
    lookup(msg.from);
    if (msg.to)
        lookup(*msg.to);
    else
        lookup(evm::StateHost::createAddress(msg.from, st.getNonce(msg.from)));
    lookup(coinbase);
}

// The recipient and the code address are both recorded, since the two can differ.
void PrestateTracer::onEnter(const evm::Message& msg) {
    lookup(msg.recipient);
    lookup(msg.codeAddress);
}

void PrestateTracer::onSelfDestruct(const Address&, const Address& beneficiary,
                                    const uint256&) {
    lookup(beneficiary);
}

// Each instruction's slot or named account is recorded before the instruction runs, so the value
// stored is the one it reads.
void PrestateTracer::step(const evm::StepView& s) {
    const StepAccess a = stepAccess(s);
    switch (a.kind) {
        case StepAccess::Kind::Slot:
            lookupSlot(a.account, a.slot);
            break;
        case StepAccess::Kind::Account:
            lookup(a.account);
            break;
        case StepAccess::Kind::None:
            break;
    }
}

void PrestateTracer::onTxEnd(state::StateDB& st, const TxTraceEnd&) {
    if (!config_.diffMode)
        return;
    // Keep what changed: accounts untouched in effect leave both sides; unchanged slots leave
    // the pre side; the post side holds only changed fields (a deleted account has none).
    for (auto it = pre_.begin(); it != pre_.end();) {
        const Address& addr = it->first;
        Account& pre = it->second;
        Account post;
        bool modified = false;
        // The account is gone after the transaction, so it counts as changed only if it existed
        // before, and it gets no post entry.
        if (!st.exists(addr)) {
            modified = pre.exists;
        } else {
            post.exists = true;
            if (const uint256 b = st.getBalance(addr); b != *pre.balance) {
                post.balance = b;
                modified = true;
            }
            if (const std::uint64_t n = st.getNonce(addr); n != *pre.nonce) {
                post.nonce = n;
                modified = true;
            }
            const auto code = st.getCode(addr);
            if (Bytes c(code->begin(), code->end()); c != *pre.code) {
                post.code = std::move(c);
                modified = true;
            }
            // An unchanged slot is dropped from the pre side. A changed slot appears on the post
            // side only if its new value is nonzero.
            for (auto s = pre.storage.begin(); s != pre.storage.end();) {
                const uint256 now = st.getState(addr, s->first);
                if (now == s->second) {
                    s = pre.storage.erase(s);
                    continue;
                }
                modified = true;
                if (!now.isZero())
                    post.storage.emplace(s->first, now);
                ++s;
            }
        }
        // A created account (not there before, there now) ends up only in post. A deleted one ends
        // up only in pre. An untouched one leaves both.
        if (modified && post.exists)
            post_.emplace(addr, std::move(post));
        if (!modified || !pre.exists)
            it = pre_.erase(it);
        else
            ++it;
    }
}

// Diff mode wraps both maps as {"post":…,"pre":…}, otherwise the answer is just the pre map.
// Addresses appear in map order.
std::string PrestateTracer::result() {
    JsonWriter w;
    const auto writeMap = [&w](const std::map<Address, Account>& m) {
        w.beginObject();
        for (const auto& [addr, a] : m) {
            w.key(hexData(addr.view()));
            a.write(w);
        }
        w.endObject();
    };
    if (config_.diffMode) {
        w.beginObject();
        w.key("post");
        writeMap(post_);
        w.key("pre");
        writeMap(pre_);
        w.endObject();
    } else {
        writeMap(pre_);
    }
    return w.take();
}

}  // namespace orvex::exec
