/*
 * An in-memory EVM host for unit tests, with accounts, storage, warm sets and logs kept in public
 * maps that a test fills and inspects. Nested calls and creates run on the same VM. Each call
 * copies the whole account map first and puts it back on any status other than Success, so a
 * failed frame leaves no balance, code or storage change in `accounts`. setStorage remembers a
 * slot's value before its first write so that getOriginalStorage can report it. runCode installs
 * the code as kSelf and warms kSelf and kCaller before executing.
 */
#pragma once

// Test fixture: an in-memory Host with accounts in maps, recording calls and logs, running
// nested frames on the same VM. Only for the evm unit tests and benchmarks.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/host.hpp"
#include "orvex/evm/interpreter.hpp"

namespace orvex::evm::test {

// Gives std::map an ordering for uint256 keys through the type's own operator<.
struct U256Less {
    bool operator()(const uint256& a, const uint256& b) const { return a < b; }
};
using StorageMap = std::map<uint256, uint256, U256Less>;

struct TestAccount {
    uint256 balance;
    std::uint64_t nonce = 0;
    // Starts as a shared empty buffer rather than null, so getCode and getCodeSize can always
    // dereference it.
    std::shared_ptr<const Bytes> code = std::make_shared<const Bytes>();
    StorageMap storage;
    bool destructed = false;
};

struct LogRecord {
    Address address;
    Bytes data;
    std::vector<Hash> topics;
};

inline Bytes hex(std::string_view s) {
    auto r = fromHex(s);
    return r ? *r : Bytes{};
}

inline Address addr(std::uint8_t last) {
    Address a;
    a[19] = last;
    return a;
}

class TestHost : public Host {
public:
    explicit TestHost(VM& vm, Revision rev = Revision::London) : vm_(vm), rev_(rev) {}

    std::unordered_map<Address, TestAccount> accounts;
    std::unordered_map<Address, StorageMap> original;  // values before the first write
    std::set<Address> warmAccounts;
    std::set<std::pair<Address, Hash>> warmSlots;
    std::vector<Message> calls;  // every Host::call received
    std::vector<LogRecord> logs;
    TxContext tx;
    Address nextCreateAddress = addr(0xcc);

    TestAccount& account(const Address& a) { return accounts[a]; }
    void setCode(const Address& a, const Bytes& code) {
        accounts[a].code = std::make_shared<const Bytes>(code);
    }
    uint256 storageAt(const Address& a, const uint256& k) {
        auto it = accounts.find(a);
        if (it == accounts.end())
            return {};
        auto s = it->second.storage.find(k);
        return s == it->second.storage.end() ? uint256() : s->second;
    }

    // Before SpuriousDragon any entry in the map counts as existing. From then on, an entry with
    // zero balance, zero nonce and no code counts as absent.
    bool accountExists(const Address& a) override {
        auto it = accounts.find(a);
        if (it == accounts.end())
            return false;
        if (rev_ >= Revision::SpuriousDragon)
            return !(it->second.balance.isZero() && it->second.nonce == 0 &&
                     it->second.code->empty());
        return true;
    }
    uint256 getBalance(const Address& a) override {
        auto it = accounts.find(a);
        return it == accounts.end() ? uint256() : it->second.balance;
    }
    std::size_t getCodeSize(const Address& a) override { return getCode(a)->size(); }
    // An account that does not exist gets a default Hash, not the keccak of empty code.
    Hash getCodeHash(const Address& a) override {
        if (!accountExists(a))
            return {};
        return crypto::keccak256(*getCode(a));
    }
    std::shared_ptr<const Bytes> getCode(const Address& a) override {
        auto it = accounts.find(a);
        return it == accounts.end() ? std::make_shared<const Bytes>() : it->second.code;
    }
    uint256 getStorage(const Address& a, const uint256& k) override { return storageAt(a, k); }
    uint256 getOriginalStorage(const Address& a, const uint256& k) override {
        auto it = original.find(a);
        if (it != original.end()) {
            auto s = it->second.find(k);
            if (s != it->second.end())
                return s->second;
        }
        return storageAt(a, k);
    }
    // Only the first write to a slot records its prior value, so after writes 5→7→9 on a slot that
    // held 5, getOriginalStorage still returns 5.
    void setStorage(const Address& a, const uint256& k, const uint256& v) override {
        auto& orig = original[a];
        if (orig.find(k) == orig.end())
            orig.emplace(k, storageAt(a, k));
        accounts[a].storage[k] = v;
    }
    // The balance is read before the beneficiary is credited. When the beneficiary is `a` itself,
    // its balance B first becomes 2B and is then zeroed. Returns true only the first time an
    // account is destructed.
    bool selfDestruct(const Address& a, const Address& beneficiary) override {
        const uint256 balance = accounts[a].balance;
        accounts[beneficiary].balance += balance;
        auto& acc = accounts[a];
        acc.balance = uint256();
        const bool first = !acc.destructed;
        acc.destructed = true;
        return first;
    }
    CallResult call(const Message& msg) override {
        calls.push_back(msg);
        // Taken before the value transfer, so a failed frame undoes both the transfer and the
        // callee's writes.
        auto snapshot = accounts;
        const bool isCreate = msg.kind == CallKind::Create || msg.kind == CallKind::Create2;
        Message m = msg;
        if (isCreate) {
            // Every create lands at nextCreateAddress, so two creates made without changing it
            // target the same account.
            m.recipient = nextCreateAddress;
            m.codeAddress = m.recipient;
        }
        // The fixture's input view may point into the caller's memory; keep a copy.
        const Bytes input(msg.input.begin(), msg.input.end());
        m.input = isCreate ? BytesView{} : BytesView{input};  // init code runs without call data
        // Only Call and the create kinds move value here; other kinds move none.
        if (msg.kind == CallKind::Call || isCreate) {
            accounts[m.sender].balance -= m.value;
            accounts[m.recipient].balance += m.value;
        }
        // For a create the call input is the init code; otherwise the code is read from
        // codeAddress.
        const auto code = isCreate ? std::make_shared<const Bytes>(input) : getCode(m.codeAddress);
        CallResult r = vm_.execute(*this, rev_, m, *code, nullptr);
        if (r.status != StatusCode::Success) {
            accounts = std::move(snapshot);
        } else if (isCreate) {
            // The deployed code is whatever the init code returned.
            accounts[m.recipient].code = std::make_shared<const Bytes>(r.output);
            r.createAddress = m.recipient;
        }
        return r;
    }
    const TxContext& txContext() override { return tx; }
    // A made-up hash with 0xbb in the first byte and the number's low byte in the last, so heights
    // 2 and 258 give the same hash.
    Hash blockHash(std::int64_t number) override {
        Hash h;
        h[31] = static_cast<std::uint8_t>(number);
        h[0] = 0xbb;
        return h;
    }
    void emitLog(const Address& a, BytesView data, std::span<const Hash> topics) override {
        logs.push_back({a, Bytes(data.begin(), data.end()), {topics.begin(), topics.end()}});
    }
    AccessStatus accessAccount(const Address& a) override {
        // set::insert reports true only for a new element, so the first access is Cold and later
        // ones are Warm.
        return warmAccounts.insert(a).second ? AccessStatus::Cold : AccessStatus::Warm;
    }
    AccessStatus accessStorage(const Address& a, const uint256& k) override {
        Hash key;
        // The slot number becomes a 32-byte big-endian Hash so it can share the pair set's key
        // type.
        k.toBigEndian(key.data());
        return warmSlots.insert({a, key}).second ? AccessStatus::Cold : AccessStatus::Warm;
    }

private:
    VM& vm_;
    Revision rev_;
};

/// The account the tests run code as, and its caller.
inline const Address kSelf = addr(0xaa);
inline const Address kCaller = addr(0xca);

/// Runs `code` as kSelf at `rev` with `gas`, through `host` (whose accounts tests prepare).
inline CallResult runCode(VM& vm, TestHost& host, Revision rev, const Bytes& code,
                          std::int64_t gas = 1'000'000, Bytes input = {}) {
    // Replaces kSelf's code on every run and leaves the rest of the prepared accounts as they are.
    host.setCode(kSelf, code);
    host.warmAccounts.insert(kSelf);
    host.warmAccounts.insert(kCaller);
    // The Message holds only a view of the input, so the bytes live in per-thread storage that
    // outlasts execute. The next runCode on the same thread replaces them.
    static thread_local Bytes inputHeld;
    inputHeld = std::move(input);
    Message msg;
    msg.gas = gas;
    msg.recipient = kSelf;
    msg.codeAddress = kSelf;
    msg.sender = kCaller;
    msg.input = inputHeld;
    return vm.execute(host, rev, msg, code, nullptr);
}

}  // namespace orvex::evm::test
