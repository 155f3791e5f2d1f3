#include "orvex/rpc/log_filter.hpp"

#include <algorithm>
#include <string_view>

#include <boost/json.hpp>

#include "orvex/app/app.hpp"
#include "orvex/common/hex.hpp"

namespace orvex::rpc {

namespace {

std::string_view stringOf(const boost::json::value& v) {
    const auto& s = v.get_string();
    return std::string_view(s.data(), s.size());
}

}  // namespace

bool LogFilter::selects(const Address& address, const std::vector<Hash>& logTopics) const {
    if (!addresses.empty() &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        return false;
    for (std::size_t k = 0; k < topics.size(); ++k) {
        const auto& set = topics[k];
        if (set.empty())
            continue;
        if (k >= logTopics.size() || std::find(set.begin(), set.end(), logTopics[k]) == set.end())
            return false;
    }
    return true;
}

LogFilter readLogFilter(const boost::json::object& f) {
    LogFilter out;
    if (const auto* a = f.if_contains("address")) {
        if (a->is_string() && !a->get_string().empty()) {
            out.addresses.push_back(hexToAddress(stringOf(*a)));
        } else if (a->is_array()) {
            for (const auto& el : a->get_array())
                if (el.is_string())
                    out.addresses.push_back(hexToAddress(stringOf(el)));
        }
    }
    if (const auto* t = f.if_contains("topics"); t != nullptr && t->is_array()) {
        for (const auto& pos : t->get_array()) {
            auto& set = out.topics.emplace_back();
            if (pos.is_string()) {
                set.push_back(hexToHash(stringOf(pos)));
            } else if (pos.is_array()) {
                for (const auto& el : pos.get_array())
                    if (el.is_string())
                        set.push_back(hexToHash(stringOf(el)));
            }
        }
    }
    return out;
}

const Bytes& blockDisplayHash(const app::blockRecord& b) {
    return b.EVMHash.empty() ? b.BlockHash : b.EVMHash;
}

void forEachBlockLog(
    app::OrvexApp& a,
    const app::blockRecord& b,
    LogSource source,
    const std::function<bool(const app::liteLog&, const Hash& txHash, const LogPlacement&)>& each) {
    const std::uint64_t height = static_cast<std::uint64_t>(b.Height < 0 ? 0 : b.Height);
    const Bytes& display = blockDisplayHash(b);
    const BytesView hash(display.data(), display.size());
    for (std::size_t i = 0; i < b.TxHashes.size(); ++i) {
        const auto tx = source == LogSource::WithStore ? a.RPC_GetTxWithLogs(b.TxHashes[i])
                                                       : a.RPC_GetTx(b.TxHashes[i]);
        if (!tx || !tx->Receipt)
            continue;
        for (const auto& log : tx->Receipt->Logs)
            if (!each(log, tx->hash, LogPlacement{height, hash, i, log.Index}))
                return;
    }
}

void appendBlockLogs(JsonWriter& w,
                     app::OrvexApp& a,
                     const app::blockRecord& b,
                     const LogFilter& filter,
                     LogSource source,
                     std::size_t cap,
                     std::size_t& count) {
    if (count >= cap)
        return;
    forEachBlockLog(a, b, source,
                    [&](const app::liteLog& log, const Hash& txHash, const LogPlacement& at) {
                        if (filter.selects(log)) {
                            writeLog(w, log, txHash, at);
                            ++count;
                        }
                        return count < cap;
                    });
}

}  // namespace orvex::rpc
