#include "orvex/app/records.hpp"

namespace orvex::app {

liteReceipt receiptToLite(const core::Receipt& r, bool keepLogs) {
    liteReceipt out;
    out.Status = r.status;
    out.CumulativeGasUsed = r.cumulativeGasUsed;
    out.GasUsed = r.gasUsed;
    out.Bloom = r.bloom;
    out.ContractAddress = r.contractAddress.value_or(Address{});
    out.EffectiveGasPrice = toBigInt(r.effectiveGasPrice);
    if (!keepLogs) {
        out.Bloom = core::Bloom{};
        return out;
    }
    out.Logs.reserve(r.logs.size());
    for (const auto& l : r.logs)
        out.Logs.push_back(liteLog{l.address, l.topics, l.data, l.index});
    return out;
}

std::optional<liteReceipt> receiptToLite(const core::Receipt* r, bool keepLogs) {
    if (r == nullptr)
        return std::nullopt;
    return receiptToLite(*r, keepLogs);
}

core::Bloom bloomFromLiteLogs(const std::vector<liteLog>& logs) {
    core::Bloom b;
    for (const auto& l : logs) {
        core::addToBloom(b, l.address);
        for (const auto& t : l.Topics)
            core::addToBloom(b, t);
    }
    return b;
}

std::shared_ptr<blockRecord> cloneBlockRecord(const std::shared_ptr<const blockRecord>& rec) {
    if (!rec)
        return nullptr;
    auto out = std::make_shared<blockRecord>(*rec);  // vectors and BigInt copy deeply
    if (rec->daParams)
        out->daParams = std::make_shared<DAParams>(*rec->daParams);
    return out;
}

}  // namespace orvex::app
