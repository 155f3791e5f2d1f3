/*
 * Converts executor receipts into compact receipts, rebuilds a log bloom from compact logs, writes
 * DA parameters as JSON and deep-copies block records. receiptToLite copies the receipt fields
 * and, only when logs are kept, each log. bloomFromLiteLogs feeds addresses and topics through one
 * BloomBatch, whose finish sets the result. cloneBlockRecord replaces the copied DA-parameter
 * pointer with a fresh object, so the copy's parameters are not shared with the source.
 */
#include "orvex/app/records.hpp"

#include "orvex/common/json_writer.hpp"

namespace orvex::app {

void writeDAParams(JsonWriter& w, const DAParams& p, bool sortedKeys) {
    if (sortedKeys)
        w.beginSortedObject();
    else
        w.beginObject();
    // A zero K, N, chunk size or chunk count writes nothing, so in the output it looks the same as
    // an absent one.
    if (!p.Scheme.empty())
        w.string("scheme", p.Scheme);
    if (p.K != 0)
        w.int64("k", p.K);
    if (p.N != 0)
        w.int64("n", p.N);
    if (p.ChunkSize != 0)
        w.int64("chunkSize", p.ChunkSize);
    if (p.ChunkCount != 0)
        w.int64("chunkCount", p.ChunkCount);
    if (!p.BlobID.empty())
        w.string("blobId", p.BlobID);
    if (!p.Providers.empty()) {
        // An empty provider list writes no key at all, not an empty array.
        w.key("providers").beginArray();
        for (const auto& s : p.Providers)
            w.string(s);
        w.endArray();
    }
    w.endObject();
}

liteReceipt receiptToLite(const core::Receipt& r, bool keepLogs) {
    liteReceipt out;
    out.Status = r.status;
    out.CumulativeGasUsed = r.cumulativeGasUsed;
    out.GasUsed = r.gasUsed;
    out.Bloom = r.bloom;
    // A receipt that created no contract gets the zero address.
    out.ContractAddress = r.contractAddress.value_or(Address{});
    out.EffectiveGasPrice = toBigInt(r.effectiveGasPrice);
    // Dropping the logs and zeroing the bloom together keeps the bloom equal to the bloom of the
    // now empty log list; LogsTruncated stays false either way.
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
    // A missing receipt gives nullopt, not a zeroed receipt.
    if (r == nullptr)
        return std::nullopt;
    return receiptToLite(*r, keepLogs);
}

void addLiteLogs(core::BloomBatch& batch, core::Bloom& into, const std::vector<liteLog>& logs) {
    for (const auto& l : logs) {
        batch.add(into, l.address.view());
        for (const auto& t : l.Topics)
            batch.add(into, t.view());
    }
}

core::Bloom bloomFromLiteLogs(const std::vector<liteLog>& logs) {
    core::Bloom b;
    core::BloomBatch batch;
    addLiteLogs(batch, b, logs);
    // b only receives the added items at finish, so this call must come before returning.
    batch.finish();
    return b;
}

std::shared_ptr<blockRecord> cloneBlockRecord(const std::shared_ptr<const blockRecord>& rec) {
    if (!rec)
        return nullptr;
    // The copy constructor copies the daParams pointer itself, which is why it is replaced below;
    // a null daParams stays null.
    auto out = std::make_shared<blockRecord>(*rec);  // vectors and BigInt copy deeply
    if (rec->daParams)
        out->daParams = std::make_shared<DAParams>(*rec->daParams);
    return out;
}

}  // namespace orvex::app
