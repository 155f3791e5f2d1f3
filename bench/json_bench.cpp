// JSON writing as the gateway does it: receipt-like objects built member by member.
#include <benchmark/benchmark.h>

#include <string>

#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"

namespace {

using orvex::Bytes;
using orvex::JsonWriter;

// Writes one receipt-shaped object with two log objects, each holding a two-entry topics array.
// `sorted` picks beginSortedObject over beginObject for the receipt and for every log, so both
// benchmark arguments emit the same members and differ only in the object kind.
void writeReceipt(JsonWriter& w, const Bytes& hash, const Bytes& addr, const Bytes& data,
                  bool sorted) {
    if (sorted)
        w.beginSortedObject();
    else
        w.beginObject();
    // Members in the order the code tends to produce them, not in key order.
    w.hexBytes("transactionHash", hash).quantity("transactionIndex", 3).hexBytes("blockHash", hash);
    w.quantity("blockNumber", 123456).hexBytes("from", addr).hexBytes("to", addr);
    w.quantity("cumulativeGasUsed", 210000).quantity("gasUsed", 21000).null("contractAddress");
    w.quantity("status", 1).quantity("type", 2).quantity("effectiveGasPrice", 1000000000);
    w.key("logs").beginArray();
    for (int i = 0; i < 2; ++i) {
        if (sorted)
            w.beginSortedObject();
        else
            w.beginObject();
        // The topics array opens here and is closed by the endArray at the start of the next line,
        // before the log's data member.
        w.hexBytes("address", addr).key("topics").beginArray().hexBytes(hash).hexBytes(hash);
        w.endArray().hexBytes("data", data).quantity("logIndex", static_cast<std::uint64_t>(i));
        w.quantity("blockNumber", 123456).hexBytes("transactionHash", hash).boolean("removed", false);
        w.endObject();
    }
    // Closes the logs array, adds a 256-byte all-zero logsBloom, then closes the receipt object.
    w.endArray().hexBytes("logsBloom", Bytes(256, 0)).endObject();
}

// One writer is reused and cleared before each iteration, so every timed pass builds the whole
// document from an empty writer.
void BM_ReceiptObject(benchmark::State& state) {
    const bool sorted = state.range(0) != 0;
    const Bytes hash(32, 0xab), addr(20, 0xcd), data(64, 0x01);
    JsonWriter w;
    for (auto _ : state) {
        w.clear();
        writeReceipt(w, hash, addr, data, sorted);
        benchmark::DoNotOptimize(w.str().data());
    }
    // Uses the size of the last document, which is right because every iteration writes the same
    // members and values.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.str().size()));
    state.SetLabel(sorted ? "sorted" : "ordered");
}
BENCHMARK(BM_ReceiptObject)->Arg(0)->Arg(1);

// Repeats one phrase until the text reaches at least 4096 bytes. Argument 0 uses plain ASCII.
// Argument 1 mixes non-ASCII bytes, markup characters and a newline, so the escaper's slower paths
// run.
void BM_EscapeString(benchmark::State& state) {
    std::string text;
    while (text.size() < 4096)
        text += state.range(0) == 0 ? "plain ascii text, nothing to escape here. "
                                    : "h\xc3\xa9llo <b>&</b> \xe2\x82\xac\n";
    std::string out;
    for (auto _ : state) {
        out.clear();
        orvex::appendJsonString(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts input bytes, not the larger escaped output.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}
BENCHMARK(BM_EscapeString)->Arg(0)->Arg(1);

// Formats a typical startup warning with %s, %q and %d arguments, allocating a new string on every
// iteration.
void BM_FormatLogMessage(benchmark::State& state) {
    const std::string name = "ORVEX_QC_THRESHOLD_BPS", raw = "abc";
    for (auto _ : state) {
        std::string s = orvex::formatf("[init] invalid %s value %q, using default %d", name, raw,
                                       6667);
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_FormatLogMessage);

}  // namespace

BENCHMARK_MAIN();
