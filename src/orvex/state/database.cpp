/*
 * Holds trie nodes in a node store and contract code in 16 hash-sharded maps, each behind a
 * reader/writer lock, and encodes and decodes account records as RLP. Each code entry carries a
 * leaf count: `putCode` adds one hold, and the node store adjusts the count through the callback
 * installed by the constructor, which feeds `countLeaves`. Code is erased only when a decrement
 * brings the count to zero or below. Reads of code take a shared lock on one shard; writes take
 * that shard's unique lock.
 */
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "orvex/crypto/keccak.hpp"
#include "orvex/rlp/rlp.hpp"
#include "orvex/state/state_db.hpp"
#include "orvex/trie/trie.hpp"

namespace orvex::state {

constinit const Hash kEmptyCodeHash =
    trie::hashFromHex("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
constinit const Hash kEmptyRoot =
    trie::hashFromHex("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");

struct Database::Impl {
    trie::NodeDatabase nodes;

    // Code is written once per contract and read on every call into it: a few shards under
    // reader/writer locks are plenty. `leaves` counts the live account leaves naming the code
    // (the node store reports them); code goes with the last of them.
    static constexpr std::size_t kShards = 16;
    struct CodeEntry {
        std::shared_ptr<const Bytes> code;
        std::int64_t leaves = 0;
    };
    struct CodeShard {
        mutable std::shared_mutex mu;
        std::unordered_map<Hash, CodeEntry, FixedBytesHasher> map;
    };
    std::array<CodeShard, kShards> code;
    // The shard is the hash's last byte modulo 16: a last byte of 0x23 (35) selects shard 3.
    CodeShard& shard(const Hash& h) { return code[h[31] % kShards]; }

    // An unknown hash is ignored, so counts for code never put are dropped. An entry is erased
    // only on a decrement that leaves it at zero or below: leaves 1 with delta -1 gives 0, and the
    // entry goes. An increment never removes an entry, even one whose count is still at or below
    // zero.
    void countLeaves(const Hash& codeHash, int delta) {
        auto& s = shard(codeHash);
        std::unique_lock lock(s.mu);
        auto it = s.map.find(codeHash);
        if (it == s.map.end())
            return;
        it->second.leaves += delta;
        if (it->second.leaves <= 0 && delta < 0)
            s.map.erase(it);
    }
};

Database::Database() : impl_(std::make_unique<Impl>()) {
    // The node store reports each change in how many account leaves name a code hash, and this
    // forwards it to the shard that holds that code.
    impl_->nodes.setCodeRefs([impl = impl_.get()](const Hash& codeHash, int delta) {
        impl->countLeaves(codeHash, delta);
    });
}
Database::~Database() = default;

std::shared_ptr<const Bytes> Database::code(const Hash& codeHash) const {
    // The empty code hash is answered with one shared empty buffer, without a lock or a map
    // lookup; `putCode` never stores that hash.
    static const auto kEmpty = std::make_shared<const Bytes>();
    if (codeHash == kEmptyCodeHash)
        return kEmpty;
    auto& s = impl_->shard(codeHash);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(codeHash);
    return it == s.map.end() ? nullptr : it->second.code;
}

void Database::putCode(const Hash& codeHash, std::shared_ptr<const Bytes> code) {
    if (codeHash == kEmptyCodeHash || code == nullptr)
        return;
    auto& s = impl_->shard(codeHash);
    std::unique_lock lock(s.mu);
    // One count for the commit writing it, dropped once the node store has counted the leaves
    // of that commit: until then no leaf may be counted yet.
    auto [it, added] = s.map.try_emplace(codeHash, Impl::CodeEntry{std::move(code), 0});
    ++it->second.leaves;
}

std::size_t Database::codeCount() const {
    std::size_t n = 0;
    // Shards are locked one at a time, so with concurrent writers the total is not a single
    // point-in-time figure.
    for (auto& s : impl_->code) {
        std::shared_lock lock(s.mu);
        n += s.map.size();
    }
    return n;
}

std::shared_ptr<const Bytes> Database::node(const Hash& hash) const {
    return impl_->nodes.get(hash);
}

trie::NodeDatabase& Database::nodes() {
    return impl_->nodes;
}
const trie::NodeDatabase& Database::nodes() const {
    return impl_->nodes;
}

void appendAccount(Bytes& out, const Account& a) {
    // Each 32-byte hash encodes as one prefix byte plus 32 bytes, which gives 33 each. The list
    // header needs the payload length before any field is written.
    const std::size_t payload =
        rlp::uintEncodedSize(a.nonce) + rlp::uint256EncodedSize(a.balance) + 33 + 33;
    rlp::appendListHeader(out, payload);
    rlp::appendUint(out, a.nonce);
    rlp::appendUint256(out, a.balance);
    rlp::appendBytes(out, a.storageRoot);
    rlp::appendBytes(out, a.codeHash);
}

Bytes encodeAccount(const Account& a) {
    Bytes out;
    // This is only a size hint; a larger record grows the buffer.
    out.reserve(80);
    appendAccount(out, a);
    return out;
}

Result<Account> decodeAccount(BytesView in) {
    // The outer list must span the whole input. The four fields are read in order, and any extra
    // field after the code hash fails. The Account is filled only after every read succeeds.
    auto list = rlp::readList(in);
    if (!list)
        return fail(list.error().wrap("decode account"));
    if (auto st = rlp::expectEnd(in); !st)
        return fail(st.error().wrap("decode account"));
    BytesView p = *list;
    Account a;
    auto nonce = rlp::readUint64(p);
    if (!nonce)
        return fail(nonce.error().wrap("decode account: nonce"));
    auto balance = rlp::readUint256(p);
    if (!balance)
        return fail(balance.error().wrap("decode account: balance"));
    auto root = rlp::readHash(p);
    if (!root)
        return fail(root.error().wrap("decode account: storage root"));
    auto code = rlp::readHash(p);
    if (!code)
        return fail(code.error().wrap("decode account: code hash"));
    if (auto st = rlp::expectEnd(p); !st)
        return fail(st.error().wrap("decode account"));
    a.nonce = *nonce;
    a.balance = *balance;
    a.storageRoot = *root;
    a.codeHash = *code;
    return a;
}

}  // namespace orvex::state
