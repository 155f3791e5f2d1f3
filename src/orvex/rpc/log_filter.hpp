#pragma once

// The log selection of eth_getLogs, shared by the range query, the "logs" subscription and the
// polling log filters, so that a log looks the same whichever way a client asks for it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "orvex/app/records.hpp"
#include "orvex/common/bytes.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/core/receipt.hpp"
#include "orvex/rpc/eth_json.hpp"
#include "orvex/rpc/eth_params.hpp"

namespace orvex::app {
class OrvexApp;
}

namespace orvex::rpc {

struct LogFilter {
    std::vector<Address> addresses;         // empty: any address
    std::vector<std::vector<Hash>> topics;  // per position; an empty set matches anything

    bool selects(const Address& address, const std::vector<Hash>& logTopics) const;
    bool selects(const app::liteLog& log) const { return selects(log.address, log.Topics); }
};

/// A filter's test of a block's logs bloom: each constrained member (the address, a topic
/// position) must have one of its values in the bloom for the block to hold a selected log.
class LogBloomTest {
public:
    explicit LogBloomTest(const LogFilter& filter);
    /// False when no log of a block with this bloom can be selected.
    bool mayMatch(const core::Bloom& bloom) const;

private:
    std::vector<std::vector<core::BloomBits>> members_;
};

/// "address" (an address or a list of them) and "topics" (per position a hash, a list of
/// alternatives, or null for "any") of a filter object, read strictly: a malformed member is
/// refused with "<member>: <reason>".
Decoded<LogFilter> readLogFilter(const boost::json::object& f);

/// "<member>: <reason>", the text of a malformed filter member.
std::string memberError(std::string_view member, std::string_view reason);

/// A 32-byte hash given as a JSON string; any other kind is refused by name.
Decoded<Hash> readHashValue(const boost::json::value& v);

/// The one hash a block answers with in every form: the EVM hash, or the CometBFT hash for a
/// block that has none.
const Bytes& blockDisplayHash(const app::blockRecord& b);

/// How a log is read: from memory only, or with logs moved to the key-value store read back.
enum class LogSource : bool { Memory, WithStore };

/// Calls `each` for every log of block `b` in order (transactions by position, logs by
/// receipt order), with where it sits, until `each` answers false.
void forEachBlockLog(
    app::OrvexApp& a,
    const app::blockRecord& b,
    LogSource source,
    const std::function<bool(const app::liteLog&, const Hash& txHash, const LogPlacement&)>& each);

/// Appends to the open array of `w` the logs of heights from..to that `filter` selects, in
/// order, while `count` is below `cap` and `cancel` is not set; `count` grows by the number
/// written. Blocks whose bloom rules the filter out are skipped, and the logs are filtered and
/// written outside the application lock.
void appendRangeLogs(JsonWriter& w,
                     app::OrvexApp& a,
                     std::uint64_t from,
                     std::uint64_t to,
                     const LogFilter& filter,
                     const std::function<bool()>& cancelled,
                     std::size_t cap,
                     std::size_t& count);

/// Appends to the open array of `w` the logs of `b` that `filter` selects, while `count` is
/// below `cap`; `count` grows by the number written.
void appendBlockLogs(JsonWriter& w,
                     app::OrvexApp& a,
                     const app::blockRecord& b,
                     const LogFilter& filter,
                     LogSource source,
                     std::size_t cap,
                     std::size_t& count);

}  // namespace orvex::rpc
