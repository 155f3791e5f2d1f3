#include "statetest/state_test.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include <boost/json.hpp>

#include "orvex/common/hex.hpp"
#include "orvex/core/receipt.hpp"
#include "orvex/crypto/keccak.hpp"
#include "orvex/crypto/secp256k1.hpp"
#include "orvex/evm/state_host.hpp"

namespace orvex::statetest {

namespace json = boost::json;

namespace {

Result<std::string_view> str(const json::value& v) {
    if (!v.is_string())
        return fail("expected a string");
    const auto& s = v.get_string();
    return std::string_view(s.data(), s.size());
}

const json::value* member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

Result<uint256> num(const json::value& v) {
    auto s = str(v);
    if (!s)
        return fail(s.error());
    if (*s == "0x" || s->empty())
        return uint256{};
    return parseUint256(*s);
}

Result<std::uint64_t> num64(const json::value& v) {
    auto n = num(v);
    if (!n)
        return fail(n.error());
    if (!n->fitsUint64())
        return fail("value exceeds 64 bits");
    return n->low64();
}

Result<Bytes> hexBytes(const json::value& v) {
    auto s = str(v);
    if (!s)
        return fail(s.error());
    return fromHex(*s);
}

template <std::size_t N>
Result<FixedBytes<N>> fixedHex(const json::value& v) {
    auto b = hexBytes(v);
    if (!b)
        return fail(b.error());
    if (b->size() != N)
        return fail("expected " + std::to_string(N) + " bytes");
    return FixedBytes<N>::fromRight(*b);
}

Result<Address> address(const json::value& v) {
    auto f = fixedHex<20>(v);
    if (!f)
        return fail(f.error());
    return Address{*f};
}

Result<Hash> hash(const json::value& v) {
    auto f = fixedHex<32>(v);
    if (!f)
        return fail(f.error());
    return Hash{*f};
}

Result<json::value> readJson(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail("cannot open " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(ss.str(), ec);
    if (ec)
        return fail("parse " + path.string() + ": " + ec.message());
    return v;
}

}  // namespace

// --- Loading -------------------------------------------------------------------------------

Result<StateTest> parseTest(std::string name, const boost::json::object& t) {
    StateTest out;
    out.name = std::move(name);
    const json::value* env = member(t, "env");
    const json::value* pre = member(t, "pre");
    const json::value* tx = member(t, "transaction");
    const json::value* post = member(t, "post");
    if (!env || !env->is_object() || !pre || !pre->is_object() || !tx || !tx->is_object() ||
        !post || !post->is_object())
        return fail("missing env, pre, transaction or post");

    const json::object& e = env->get_object();
    auto field = [&](std::string_view key) -> Result<const json::value*> {
        const json::value* v = member(e, key);
        if (!v)
            return fail("env lacks " + std::string(key));
        return v;
    };
    {
        auto cb = field("currentCoinbase");
        auto diff = field("currentDifficulty");
        auto gl = field("currentGasLimit");
        auto nr = field("currentNumber");
        auto ts = field("currentTimestamp");
        if (!cb || !diff || !gl || !nr || !ts)
            return fail("env lacks a block field");
        auto coinbase = address(**cb);
        auto difficulty = num(**diff);
        auto gasLimit = num64(**gl);
        auto number = num64(**nr);
        auto timestamp = num64(**ts);
        if (!coinbase || !difficulty || !gasLimit || !number || !timestamp)
            return fail("bad env field");
        out.block.coinbase = *coinbase;
        out.block.difficulty = *difficulty;
        out.block.gasLimit = *gasLimit;
        out.block.number = static_cast<std::int64_t>(*number);
        out.block.timestamp = static_cast<std::int64_t>(*timestamp);
        out.block.chainId = uint256{kChainId};
        if (const json::value* bf = member(e, "currentBaseFee")) {
            auto baseFee = num(*bf);
            if (!baseFee)
                return fail("bad currentBaseFee");
            out.block.baseFee = *baseFee;
        } else {
            out.block.baseFee = uint256{10};  // the fillers' default for London
        }
    }

    for (const auto& [key, acc] : pre->get_object()) {
        if (!acc.is_object())
            return fail("bad pre account");
        PreAccount a;
        auto ad = address(json::value(json::string(key)));
        if (!ad)
            return fail("bad pre address");
        a.address = *ad;
        const json::object& o = acc.get_object();
        const json::value* bal = member(o, "balance");
        const json::value* nonce = member(o, "nonce");
        const json::value* code = member(o, "code");
        const json::value* storage = member(o, "storage");
        if (bal) {
            auto v = num(*bal);
            if (!v)
                return fail("bad pre balance");
            a.balance = *v;
        }
        if (nonce) {
            auto v = num64(*nonce);
            if (!v)
                return fail("bad pre nonce");
            a.nonce = *v;
        }
        if (code) {
            auto v = hexBytes(*code);
            if (!v)
                return fail("bad pre code");
            a.code = std::move(*v);
        }
        if (storage && storage->is_object()) {
            for (const auto& [k, val] : storage->get_object()) {
                auto kk = num(json::value(json::string(k)));
                auto vv = num(val);
                if (!kk || !vv)
                    return fail("bad pre storage");
                if (!vv->isZero())
                    a.storage.emplace_back(*kk, *vv);
            }
        }
        out.pre.push_back(std::move(a));
    }

    out.tx = tx->get_object();

    const json::value* london = member(post->get_object(), "London");
    if (london && london->is_array()) {
        for (const auto& c : london->get_array()) {
            if (!c.is_object())
                return fail("bad post entry");
            const json::object& co = c.get_object();
            PostCase pc;
            const json::value* idx = member(co, "indexes");
            const json::value* h = member(co, "hash");
            const json::value* l = member(co, "logs");
            if (!idx || !idx->is_object() || !h || !l)
                return fail("post entry lacks indexes, hash or logs");
            const json::object& io = idx->get_object();
            auto index = [&](std::string_view k) -> std::size_t {
                const json::value* v = member(io, k);
                return v && v->is_int64() && v->get_int64() >= 0
                           ? static_cast<std::size_t>(v->get_int64())
                           : 0;
            };
            pc.data = index("data");
            pc.gas = index("gas");
            pc.value = index("value");
            auto root = hash(*h);
            auto logs = hash(*l);
            if (!root || !logs)
                return fail("bad post hash");
            pc.root = *root;
            pc.logs = *logs;
            if (const json::value* ex = member(co, "expectException"); ex && ex->is_string())
                pc.expectException = std::string(ex->get_string());
            out.cases.push_back(std::move(pc));
        }
    }

    if (const json::value* info = member(t, "_info"); info && info->is_object()) {
        if (const json::value* labels = member(info->get_object(), "labels");
            labels && labels->is_object()) {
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
    auto v = readJson(path);
    if (!v)
        return fail(v.error());
    if (!v->is_object())
        return fail("not a JSON object of tests");
    std::vector<StateTest> out;
    for (const auto& [name, t] : v->get_object()) {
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
    return crypto::keccak256(asBytes(std::to_string(number)));
}

Result<Hash> buildPreState(const std::shared_ptr<state::Database>& db, const StateTest& test) {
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

Result<core::Message> makeMessage(const StateTest& test, const PostCase& pc) {
    const json::object& tx = test.tx;
    core::Message m;
    const json::value* key = member(tx, "secretKey");
    if (!key)
        return fail("transaction lacks secretKey");
    auto sk = hash(*key);
    if (!sk)
        return fail(sk.error().wrap("secretKey"));
    auto from = crypto::secretKeyToAddress(*sk);
    if (!from)
        return fail(from.error().wrap("secretKey"));
    m.from = *from;

    if (const json::value* to = member(tx, "to")) {
        auto s = str(*to);
        if (!s)
            return fail("bad to");
        if (!s->empty() && *s != "0x") {
            auto a = address(*to);
            if (!a)
                return fail(a.error().wrap("to"));
            m.to = *a;
        }
    }
    const json::value* nonce = member(tx, "nonce");
    if (!nonce)
        return fail("transaction lacks nonce");
    auto n = num64(*nonce);
    if (!n)
        return fail(n.error().wrap("nonce"));
    m.nonce = *n;

    auto pick = [&](std::string_view k, std::size_t i) -> Result<const json::value*> {
        const json::value* arr = member(tx, k);
        if (!arr || !arr->is_array() || i >= arr->get_array().size())
            return fail("transaction " + std::string(k) + " lacks index " + std::to_string(i));
        return &arr->get_array()[i];
    };
    auto data = pick("data", pc.data);
    auto gas = pick("gasLimit", pc.gas);
    auto value = pick("value", pc.value);
    if (!data || !gas || !value)
        return fail(!data ? data.error() : !gas ? gas.error() : value.error());
    auto d = hexBytes(**data);
    auto g = num64(**gas);
    auto v = num(**value);
    if (!d)
        return fail(d.error().wrap("data"));
    if (!g)
        return fail(g.error().wrap("gasLimit"));
    if (!v)
        return fail(v.error().wrap("value"));
    m.data = std::move(*d);
    m.gasLimit = *g;
    m.value = *v;

    if (const json::value* lists = member(tx, "accessLists");
        lists && lists->is_array() && pc.data < lists->get_array().size()) {
        const json::value& list = lists->get_array()[pc.data];
        if (list.is_array()) {
            for (const auto& entry : list.get_array()) {
                if (!entry.is_object())
                    return fail("bad access list entry");
                core::AccessTuple ale;
                const json::value* a = member(entry.get_object(), "address");
                const json::value* keys = member(entry.get_object(), "storageKeys");
                if (!a)
                    return fail("access list entry lacks address");
                auto ad = address(*a);
                if (!ad)
                    return fail(ad.error().wrap("access list address"));
                ale.address = *ad;
                if (keys && keys->is_array()) {
                    for (const auto& k : keys->get_array()) {
                        auto kk = num(k);
                        if (!kk)
                            return fail(kk.error().wrap("access list key"));
                        const auto word = kk->toBytes32();
                        ale.storageKeys.push_back(Hash::fromRight({word.data(), word.size()}));
                    }
                }
                m.accessList.push_back(std::move(ale));
            }
        }
    }

    if (const json::value* gp = member(tx, "gasPrice")) {
        auto p = num(*gp);
        if (!p)
            return fail(p.error().wrap("gasPrice"));
        m.gasPrice = m.gasFeeCap = m.gasTipCap = *p;
    } else {
        const json::value* feeCap = member(tx, "maxFeePerGas");
        const json::value* tip = member(tx, "maxPriorityFeePerGas");
        if (!feeCap || !tip)
            return fail("transaction lacks gasPrice and maxFeePerGas");
        auto f = num(*feeCap);
        auto t = num(*tip);
        if (!f || !t)
            return fail("bad maxFeePerGas or maxPriorityFeePerGas");
        m.gasFeeCap = *f;
        m.gasTipCap = *t;
        const uint256 baseFee = test.block.baseFee.value_or(uint256{});
        auto [sum, overflow] = addOverflow(m.gasTipCap, baseFee);
        m.gasPrice = overflow ? m.gasFeeCap : std::min(sum, m.gasFeeCap);
    }
    return m;
}

Result<CaseOutcome> runCase(evm::VM& vm, const std::shared_ptr<state::Database>& db,
                            const Hash& preRoot, const StateTest& test, const PostCase& pc) {
    auto opened = state::StateDB::open(db, preRoot);
    if (!opened)
        return fail(opened.error().wrap("open pre-state"));
    state::StateDB& st = **opened;
    CaseOutcome out;

    auto msg = makeMessage(test, pc);
    evm::StateHost host(st, vm, kRevision, core::blockTxContext(test.block), testBlockHash);
    std::vector<state::Log> logs;
    if (!msg) {
        out.rejected = msg.error();
    } else {
        const int snap = st.snapshot();
        core::GasPool gp(test.block.gasLimit);
        auto res = core::applyMessage(host, test.block, *msg, gp);
        if (!res) {
            out.rejected = res.error();
            st.revertToSnapshot(snap);
        } else {
            out.result = std::move(*res);
            logs = st.txLogs();
        }
    }
    // The block reward step of a block without reward: a zero-value touch of the coinbase.
    st.addBalance(test.block.coinbase, uint256{});
    auto root = st.commit(true);
    if (!root)
        return fail(root.error().wrap("commit"));
    out.root = *root;
    out.logs = core::logsHash(logs);
    return out;
}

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
