/*
 * Loads state-test JSON into StateTest records and runs their London cases. loadFile sends each
 * named test through parseTest, which reads env into a block context, the pre accounts, the raw
 * transaction object and one PostCase per London post entry. buildPreState commits the pre
 * accounts once into a database; runCase reopens that root for each case, builds a message from
 * the case's data, gas and value indexes, applies it and commits to get the post root and logs
 * hash. checkOutcome compares those with the expected values, and any parse error fails the whole
 * file's load.
 */
#include "statetest/state_test.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/core/json.hpp"
#include "orvex/core/receipt.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "orvex/evm/state_host.hpp"

namespace orvex::statetest {

namespace bj = boost::json;
namespace json = core::json;

namespace {

/// Object keys are plain strings; the field readers take JSON values.
bj::value keyValue(bj::string_view key) {
    return bj::value(key);
}

// All five block fields are required; the chain id comes from kChainId rather than from the file.
Result<core::BlockContext> parseEnv(const bj::object& e) {
    const bj::value* cb = json::find(e, "currentCoinbase");
    const bj::value* diff = json::find(e, "currentDifficulty");
    const bj::value* gl = json::find(e, "currentGasLimit");
    const bj::value* nr = json::find(e, "currentNumber");
    const bj::value* ts = json::find(e, "currentTimestamp");
    if (!cb || !diff || !gl || !nr || !ts)
        return fail("env lacks a block field");
    ORVEX_TRY(coinbase, json::toAddress(*cb, "env.currentCoinbase"));
    ORVEX_TRY(difficulty, json::toUint256(*diff, "env.currentDifficulty"));
    ORVEX_TRY(gasLimit, json::toUint64(*gl, "env.currentGasLimit"));
    ORVEX_TRY(number, json::toUint64(*nr, "env.currentNumber"));
    ORVEX_TRY(timestamp, json::toUint64(*ts, "env.currentTimestamp"));
    core::BlockContext block;
    block.coinbase = coinbase;
    block.difficulty = difficulty;
    block.gasLimit = gasLimit;
    block.number = static_cast<std::int64_t>(number);
    block.timestamp = static_cast<std::int64_t>(timestamp);
    block.chainId = uint256{kChainId};
    ORVEX_TRY(baseFee, json::optUint256(e, "currentBaseFee"));
    block.baseFee = baseFee.value_or(uint256{10});  // the fillers' default for London
    return block;
}

// The address is parsed from the object key; a missing balance, nonce or code keeps the PreAccount
// defaults, and a storage member that is not an object is ignored.
Result<PreAccount> parsePreAccount(bj::string_view key, const bj::value& acc) {
    const std::string where = "pre." + std::string(key);
    if (!acc.is_object())
        return fail(where + ": expected an object");
    PreAccount a;
    ORVEX_TRY(address, json::toAddress(keyValue(key), where));
    a.address = address;
    const bj::object& o = acc.get_object();
    if (const bj::value* v = json::find(o, "balance")) {
        ORVEX_TRY(balance, json::toUint256(*v, where + ".balance"));
        a.balance = balance;
    }
    if (const bj::value* v = json::find(o, "nonce")) {
        ORVEX_TRY(nonce, json::toUint64(*v, where + ".nonce"));
        a.nonce = nonce;
    }
    if (const bj::value* v = json::find(o, "code")) {
        ORVEX_TRY(code, json::toBytes(*v, where + ".code"));
        a.code = std::move(code);
    }
    if (const bj::value* storage = json::find(o, "storage"); storage && storage->is_object()) {
        for (const auto& [k, val] : storage->get_object()) {
            ORVEX_TRY(slot, json::toUint256(keyValue(k), where + ".storage key"));
            ORVEX_TRY(word, json::toUint256(val, where + ".storage value"));
            // Zero words are dropped, so only nonzero slots reach buildPreState.
            if (!word.isZero())
                a.storage.emplace_back(slot, word);
        }
    }
    return a;
}

// Indexes, hash and logs are required; expectException is kept only when it is a string, so any
// other type reads as no expected exception.
Result<PostCase> parsePostCase(const bj::value& c) {
    if (!c.is_object())
        return fail("bad post entry");
    const bj::object& co = c.get_object();
    const bj::value* idx = json::find(co, "indexes");
    const bj::value* h = json::find(co, "hash");
    const bj::value* l = json::find(co, "logs");
    if (!idx || !idx->is_object() || !h || !l)
        return fail("post entry lacks indexes, hash or logs");
    const bj::object& io = idx->get_object();
    // An absent index selects the first entry.
    auto index = [&](std::string_view key) -> Result<std::size_t> {
        // An absent index reads as 0: indexes {"data":2} give data 2, gas 0, value 0; a malformed
        // one fails the whole entry.
        auto i = json::optUint64(io, key);
        if (!i)
            return fail(i.error().wrap("post indexes"));
        return static_cast<std::size_t>(i->value_or(0));
    };
    PostCase pc;
    ORVEX_TRY(data, index("data"));
    ORVEX_TRY(gas, index("gas"));
    ORVEX_TRY(value, index("value"));
    pc.data = data;
    pc.gas = gas;
    pc.value = value;
    ORVEX_TRY(root, json::toHash(*h, "post hash"));
    ORVEX_TRY(logs, json::toHash(*l, "post logs"));
    pc.root = root;
    pc.logs = logs;
    if (const bj::value* ex = json::find(co, "expectException"); ex && ex->is_string())
        pc.expectException = std::string(ex->get_string());
    return pc;
}

}  // namespace

// --- Loading -------------------------------------------------------------------------------

Result<StateTest> parseTest(std::string name, const bj::object& t) {
    // The four members must all be objects; only the "London" post key is read, so a test without
    // it gets no cases and main passes over it.
    StateTest out;
    out.name = std::move(name);
    const bj::value* env = json::find(t, "env");
    const bj::value* pre = json::find(t, "pre");
    const bj::value* tx = json::find(t, "transaction");
    const bj::value* post = json::find(t, "post");
    if (!env || !env->is_object() || !pre || !pre->is_object() || !tx || !tx->is_object() ||
        !post || !post->is_object())
        return fail("missing env, pre, transaction or post");

    ORVEX_TRY(block, parseEnv(env->get_object()));
    out.block = block;

    for (const auto& [key, acc] : pre->get_object()) {
        ORVEX_TRY(account, parsePreAccount(key, acc));
        out.pre.push_back(std::move(account));
    }

    // The transaction stays raw JSON because each case picks different array entries by index;
    // makeMessage decodes it per case.
    out.tx = tx->get_object();

    const bj::value* london = json::find(post->get_object(), "London");
    if (london && london->is_array()) {
        for (const auto& c : london->get_array()) {
            ORVEX_TRY(pc, parsePostCase(c));
            out.cases.push_back(std::move(pc));
        }
    }

    if (const bj::value* info = json::find(t, "_info"); info && info->is_object()) {
        if (const bj::value* labels = json::find(info->get_object(), "labels");
            labels && labels->is_object()) {
            // Keys that are not numbers are skipped, and indexes above 4096 are dropped to bound
            // the resize; gaps stay empty, so labels {"0":"a","3":"b"} give ["a","","","b"].
            for (const auto& [k, v] : labels->get_object()) {
                std::size_t i = 0;
                try {
                    i = static_cast<std::size_t>(std::stoul(std::string(k)));
                } catch (...) {
                    continue;
                }
                if (i > 4096 || !v.is_string())
                    continue;
                if (out.labels.size() <= i)
                    out.labels.resize(i + 1);
                out.labels[i] = std::string(v.get_string());
            }
        }
    }
    return out;
}

Result<std::vector<StateTest>> loadFile(const std::filesystem::path& path) {
    // Reads the whole file at once; one bad test entry fails the file, and nothing from it is run.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail("cannot open " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    auto file = json::parseObject(ss.str());
    if (!file)
        return fail(file.error().wrap("parse " + path.string()));
    std::vector<StateTest> out;
    for (const auto& [name, t] : *file) {
        if (!t.is_object())
            return fail(std::string(name) + ": not an object");
        auto test = parseTest(std::string(name), t.get_object());
        if (!test)
            return fail(test.error().wrap(std::string(name)));
        out.push_back(std::move(*test));
    }
    return out;
}

// --- Running -------------------------------------------------------------------------------

Hash testBlockHash(std::int64_t number) {
    // The hash handed to the host for a block number is the Keccak-256 of its decimal text, so
    // block 5 hashes the string "5".
    return crypto::keccak256(asBytes(std::to_string(number)));
}

Result<Hash> buildPreState(const std::shared_ptr<state::Database>& db, const StateTest& test) {
    // Starts from the empty root; balance and nonce are written for every account even when zero,
    // code only when non-empty.
    auto st = state::StateDB::open(db, state::kEmptyRoot);
    if (!st)
        return fail(st.error().wrap("open empty state"));
    for (const auto& a : test.pre) {
        (*st)->setBalance(a.address, a.balance);
        (*st)->setNonce(a.address, a.nonce);
        if (!a.code.empty())
            (*st)->setCode(a.address, a.code);
        for (const auto& [k, v] : a.storage)
            (*st)->setState(a.address, k, v);
    }
    auto root = (*st)->commit(false);
    if (!root)
        return fail(root.error().wrap("commit pre-state"));
    return *root;
}

// The sender is derived from secretKey; a "to" that is absent, empty or "0x" leaves the recipient
// unset.
Result<core::Message> makeMessage(const StateTest& test, const PostCase& pc) {
    const bj::object& tx = test.tx;
    core::Message m;
    const bj::value* key = json::find(tx, "secretKey");
    if (!key)
        return fail("transaction lacks secretKey");
    ORVEX_TRY(sk, json::toHash(*key, "secretKey"));
    auto from = crypto::secretKeyToAddress(sk);
    if (!from)
        return fail(from.error().wrap("secretKey"));
    m.from = *from;

    if (const bj::value* to = json::find(tx, "to")) {
        if (!to->is_string())
            return fail("to: expected a hex string");
        const std::string_view text(to->get_string().data(), to->get_string().size());
        if (!text.empty() && text != "0x") {
            ORVEX_TRY(recipient, json::toAddress(*to, "to"));
            m.to = recipient;
        }
    }
    const bj::value* nonce = json::find(tx, "nonce");
    if (!nonce)
        return fail("transaction lacks nonce");
    ORVEX_TRY(n, json::toUint64(*nonce, "nonce"));
    m.nonce = n;

    // Returns the i-th element of the named array; an index past its end fails the message, which
    // runCase records as a rejection rather than an error.
    auto pick = [&](std::string_view k, std::size_t i) -> Result<const bj::value*> {
        const bj::value* arr = json::find(tx, k);
        if (!arr || !arr->is_array() || i >= arr->get_array().size())
            return fail("transaction " + std::string(k) + " lacks index " + std::to_string(i));
        return &arr->get_array()[i];
    };
    ORVEX_TRY(data, pick("data", pc.data));
    ORVEX_TRY(gas, pick("gasLimit", pc.gas));
    ORVEX_TRY(value, pick("value", pc.value));
    ORVEX_TRY(d, json::toBytes(*data, "data"));
    ORVEX_TRY(g, json::toUint64(*gas, "gasLimit"));
    ORVEX_TRY(v, json::toUint256(*value, "value"));
    m.data = std::move(d);
    m.gasLimit = g;
    m.value = v;

    // The access list follows the data index; a missing or shorter list leaves it empty.
    if (const bj::value* lists = json::find(tx, "accessLists");
        lists && lists->is_array() && pc.data < lists->get_array().size()) {
        const bj::value& list = lists->get_array()[pc.data];
        if (list.is_array()) {
            for (const auto& entry : list.get_array()) {
                if (!entry.is_object())
                    return fail("bad access list entry");
                core::AccessTuple ale;
                const bj::value* a = json::find(entry.get_object(), "address");
                const bj::value* keys = json::find(entry.get_object(), "storageKeys");
                if (!a)
                    return fail("access list entry lacks address");
                ORVEX_TRY(address, json::toAddress(*a, "access list address"));
                ale.address = address;
                if (keys && keys->is_array()) {
                    for (const auto& k : keys->get_array()) {
                        ORVEX_TRY(slot, json::toUint256(k, "access list key"));
                        const auto word = slot.toBytes32();
                        // Each key is read as a number and laid into a 32-byte hash from the
                        // right, so "0x01" becomes 31 zero bytes followed by 01.
                        ale.storageKeys.push_back(Hash::fromRight({word.data(), word.size()}));
                    }
                }
                m.accessList.push_back(std::move(ale));
            }
        }
    }

    if (const bj::value* gp = json::find(tx, "gasPrice")) {
        ORVEX_TRY(price, json::toUint256(*gp, "gasPrice"));
        // With gasPrice all three prices are equal; otherwise the price is min(tip + baseFee,
        // feeCap), or feeCap when the sum overflows: tip 2, base 10, cap 20 gives 12, and cap 11
        // gives 11.
        m.gasPrice = m.gasFeeCap = m.gasTipCap = price;
    } else {
        const bj::value* feeCap = json::find(tx, "maxFeePerGas");
        const bj::value* tip = json::find(tx, "maxPriorityFeePerGas");
        if (!feeCap || !tip)
            return fail("transaction lacks gasPrice and maxFeePerGas");
        ORVEX_TRY(f, json::toUint256(*feeCap, "maxFeePerGas"));
        ORVEX_TRY(t, json::toUint256(*tip, "maxPriorityFeePerGas"));
        m.gasFeeCap = f;
        m.gasTipCap = t;
        // parseEnv always fills baseFee, so the zero fallback is not reached for tests it loaded.
        const uint256 baseFee = test.block.baseFee.value_or(uint256{});
        auto [sum, overflow] = addOverflow(m.gasTipCap, baseFee);
        m.gasPrice = overflow ? m.gasFeeCap : std::min(sum, m.gasFeeCap);
    }
    return m;
}

Result<CaseOutcome> runCase(evm::VM& vm, const std::shared_ptr<state::Database>& db,
                            const Hash& preRoot, const StateTest& test, const PostCase& pc) {
    // Each case reopens the committed pre-state, so no case sees another's writes.
    auto opened = state::StateDB::open(db, preRoot);
    if (!opened)
        return fail(opened.error().wrap("open pre-state"));
    state::StateDB& st = **opened;
    CaseOutcome out;

    auto msg = makeMessage(test, pc);
    evm::StateHost host(st, vm, kRevision, core::blockTxContext(test.block), testBlockHash);
    std::vector<state::Log> logs;
    // A message that cannot be built and one that applyMessage refuses are both recorded as
    // rejected; the state is still committed so its root can be compared.
    if (!msg) {
        out.rejected = msg.error();
    } else {
        const int snap = st.snapshot();
        core::GasPool gp(test.block.gasLimit);
        auto res = core::applyMessage(host, test.block, *msg, gp);
        if (!res) {
            out.rejected = res.error();
            // Rolls back whatever a refused message changed before the coinbase touch and commit.
            st.revertToSnapshot(snap);
        } else {
            out.result = std::move(*res);
            logs = st.txLogs();
        }
    }
    // The block reward step of a block without reward: a zero-value touch of the coinbase.
    st.addBalance(test.block.coinbase, uint256{});
    // This committed root is the post-state root that checkOutcome compares with the expected
    // hash.
    auto root = st.commit(true);
    if (!root)
        return fail(root.error().wrap("commit"));
    out.root = *root;
    // A rejected transaction leaves logs empty, so its logs hash is that of an empty list.
    out.logs = core::logsHash(logs);
    return out;
}

// An empty string means the case passed; every mismatch found is joined with "; ". Only the
// presence of an expected exception is checked, not its text.
std::string checkOutcome(const PostCase& pc, const CaseOutcome& o) {
    std::string why;
    if (!pc.expectException.empty() && !o.rejected)
        why = "expected rejection (" + pc.expectException + ") but the transaction was applied";
    else if (pc.expectException.empty() && o.rejected)
        why = "transaction rejected: " + o.rejected->message;
    if (o.root != pc.root) {
        if (!why.empty())
            why += "; ";
        why += "state root " + hexData(o.root.view()) + " want " + hexData(pc.root.view());
    }
    if (o.logs != pc.logs) {
        if (!why.empty())
            why += "; ";
        why += "logs hash " + hexData(o.logs.view()) + " want " + hexData(pc.logs.view());
    }
    return why;
}

}  // namespace orvex::statetest
