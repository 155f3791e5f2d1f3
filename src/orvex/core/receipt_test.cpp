#include "orvex/core/receipt.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "orvex/common/hex.hpp"
#include "orvex/crypto/keccak.hpp"

namespace orvex::core {
namespace {

state::Log sampleLog() {
    state::Log log;
    log.address = Address::fromRight(fromHex("0x1111111111111111111111111111111111111111").value());
    log.topics.push_back(Hash::fromRight(fromHex("0x22").value()));
    log.data = {0x01};
    return log;
}

TEST(Bloom, SetsTheThreeBitsOfTheHash) {
    // keccak256("") = c5d2 4601 86f7 ...: bits 0x5d2, 0x601 and 0x6f7, counted from the end.
    Bloom b;
    addToBloom(b, {});
    Bloom want;
    want[255 - 0x5d2 / 8] = 1 << (0x5d2 % 8);
    want[255 - 0x601 / 8] = 1 << (0x601 % 8);
    want[255 - 0x6f7 / 8] = 1 << (0x6f7 % 8);
    EXPECT_EQ(b, want);
    EXPECT_TRUE(bloomContains(b, {}));
}

TEST(Bloom, CoversAddressesAndTopics) {
    const state::Log log = sampleLog();
    const Bloom b = logsBloom(std::span(&log, 1));
    EXPECT_TRUE(bloomContains(b, log.address.view()));
    EXPECT_TRUE(bloomContains(b, log.topics[0].view()));
    EXPECT_FALSE(bloomContains(b, log.data));
    EXPECT_TRUE(logsBloom({}).isZero());
}

/// The bits of `value` set by its hash alone (no cache).
void addByHash(Bloom& b, BytesView value) {
    const Hash h = crypto::keccak256(value);
    for (std::size_t i = 0; i < 3; ++i) {
        const unsigned bit = ((static_cast<unsigned>(h[2 * i]) << 8) | h[2 * i + 1]) & 2047u;
        b[255 - bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
}

TEST(Bloom, BatchMatchesEachValueHashedAlone) {
    // Values of every kind the cache treats differently: empty, short, 32 bytes, too long to
    // keep; repeated within the batch and across batches; many blooms filled at once.
    std::vector<Bytes> values;
    for (const std::size_t len : {0u, 1u, 20u, 32u, 33u, 100u})
        for (std::uint8_t seed = 0; seed < 5; ++seed)
            values.push_back(Bytes(len, static_cast<std::uint8_t>(seed * 37 + len)));
    for (int round = 0; round < 2; ++round) {
        std::vector<Bloom> got(7), want(7);
        BloomBatch batch;
        for (std::size_t i = 0; i < values.size() * 2; ++i) {
            const Bytes& v = values[(i * 7) % values.size()];
            batch.add(got[i % 7], v);
            addByHash(want[i % 7], v);
        }
        batch.finish();
        EXPECT_EQ(got, want) << "round " << round;
        // The cache filled by the batch answers the one-value form alike.
        for (const Bytes& v : values) {
            Bloom one, ref;
            addToBloom(one, v);
            addByHash(ref, v);
            EXPECT_EQ(one, ref);
        }
    }
}

TEST(Receipt, LogsEncoding) {
    // No logs: the RLP empty list, whose hash the state tests use for "no logs".
    EXPECT_EQ(hexData(encodeLogs({})), "0xc0");
    EXPECT_EQ(hexData(logsHash({}).view()),
              "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
    // One log of 56 payload bytes takes the long list header.
    const state::Log log = sampleLog();
    EXPECT_EQ(hexData(encodeLogs(std::span(&log, 1))),
              "0xf83af838941111111111111111111111111111111111111111e1a0" +
                  std::string(62, '0') + "2201");
}

TEST(Receipt, ConsensusEncoding) {
    Receipt r;
    r.status = kReceiptStatusSuccessful;
    r.cumulativeGasUsed = 21000;
    const std::string body = "0x01825208b90100" + std::string(512, '0') + "c0";
    EXPECT_EQ(hexData(encodeReceipt(r)), "0xf90108" + body.substr(2));
    r.type = 2;
    EXPECT_EQ(hexData(encodeReceipt(r)), "0x02f90108" + body.substr(2));
    r.status = kReceiptStatusFailed;
    r.type = 0;
    EXPECT_EQ(hexData(encodeReceipt(r)).substr(0, 10), "0xf9010880");
}

}  // namespace
}  // namespace orvex::core
