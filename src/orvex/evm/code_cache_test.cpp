#include "orvex/evm/code_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "orvex/crypto/keccak.hpp"
#include "orvex/evm/interpreter.hpp"
#include "support/test_host.hpp"

namespace orvex::evm {
namespace {

using test::hex;

/// A hash in shard 0 (the cache shards by the first byte), told apart by its last byte.
Hash keyed(std::uint8_t n) {
    Hash h{};
    h[31] = n;
    return h;
}

TEST(CodeCache, EvictsLeastRecentlyUsed) {
    const Bytes code(1000, 0x5b);  // about 9 KB of analysis each
    CodeAnalysis probe;
    analyzeCode(code, Revision::London, probe);
    // Room for two in the shard the keys share.
    CodeCache cache(8 * (2 * probe.memoryBytes() + 1));
    const auto a = cache.get(code, keyed(1), Revision::London);
    cache.get(code, keyed(2), Revision::London);
    EXPECT_EQ(cache.get(code, keyed(1), Revision::London), a);  // now the most recent
    cache.get(code, keyed(3), Revision::London);                // evicts 2, not 1
    EXPECT_EQ(cache.get(code, keyed(1), Revision::London), a);
    const auto two = cache.get(code, keyed(2), Revision::London);  // analysed again
    EXPECT_EQ(cache.bytes(), 2 * probe.memoryBytes());
    // A holder keeps an evicted analysis alive and whole.
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(two->codeSize, 1000u);
    EXPECT_TRUE(two->isJumpdest(999));
}

TEST(CodeCache, AnotherRevisionIsAnalysedAgain) {
    CodeCache cache;
    const Bytes code = hex("600154");
    const auto istanbul = cache.get(code, keyed(1), Revision::Istanbul);
    const auto london = cache.get(code, keyed(1), Revision::London);
    EXPECT_NE(istanbul, london);
    EXPECT_EQ(istanbul->rev, Revision::Istanbul);
    EXPECT_EQ(london->rev, Revision::London);
    EXPECT_EQ(cache.get(code, keyed(1), Revision::London), london);
}

TEST(CodeCache, SharedByConcurrentVMs) {
    // Contracts returning their number, of different sizes; the cache holds only a few of them,
    // so analyses are evicted while other threads run them.
    struct Contract {
        Bytes code;
        Hash hash;
        std::uint8_t number;
    };
    std::vector<Contract> contracts;
    for (int k = 0; k < 24; ++k) {
        std::string text;
        for (int i = 0; i < 40 * k; ++i)
            text += "5b";
        char push[8];
        std::snprintf(push, sizeof push, "60%02x", k);
        const Bytes code = hex(text + push + "60005260206000f3");
        contracts.push_back({code, crypto::keccak256(code), static_cast<std::uint8_t>(k)});
    }
    CodeAnalysis largest;
    analyzeCode(contracts.back().code, Revision::London, largest);
    CodeCache cache(8 * 4096);
    constexpr int kThreads = 4;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VM vm(cache);
            test::TestHost host(vm);
            Message msg;
            msg.gas = 1'000'000;
            for (int round = 0; round < 200; ++round) {
                const Contract& c =
                    contracts[static_cast<std::size_t>(round * (t + 1) + t) % contracts.size()];
                const CallResult r = vm.execute(host, Revision::London, msg, c.code, &c.hash);
                if (r.status != StatusCode::Success || r.output.size() != 32 ||
                    r.output[31] != c.number)
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
    // A shard passes its share only to keep the one entry just added.
    EXPECT_LE(cache.bytes(), 8 * std::max<std::size_t>(4096, largest.memoryBytes()));
}

}  // namespace
}  // namespace orvex::evm
