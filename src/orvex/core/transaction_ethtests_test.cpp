// The public TransactionTests corpus at the London rules: every valid transaction decodes with the
// expected hash, sender and intrinsic gas; every invalid one is rejected by decoding, by the
// London signer, or by the static validity checks. Every case is also decoded into one object
// reused across the whole corpus, which must agree with the fresh decode.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvex/common/hex.hpp"
#include "orvex/core/signer.hpp"
#include "orvex/core/transaction.hpp"

namespace orvex::core {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

std::string str(const bj::value& v) {
    return std::string(v.as_string().c_str());
}

/// Runs one case; returns the first failure text, or empty when the transaction is fine.
std::string check(const Bytes& raw,
                  Transaction& reused,
                  Hash& hash,
                  Address& sender,
                  std::uint64_t& intrinsic) {
    auto tx = Transaction::decode(raw);
    auto into = reused.decodeInto(raw);
    if (!tx) {
        EXPECT_FALSE(into.has_value());
        if (!into) {
            EXPECT_EQ(into.error().message, tx.error().message);
        }
        EXPECT_EQ(reused.inner(), TxData{});
        EXPECT_EQ(reused.size(), 0u);
        return "decode: " + tx.error().message;
    }
    EXPECT_TRUE(into.has_value());
    EXPECT_EQ(reused.inner(), tx->inner());
    EXPECT_EQ(reused.hash(), tx->hash());
    EXPECT_EQ(reused.size(), tx->size());
    const Signer signer = Signer::london(uint256{1});
    auto from = signer.sender(*tx);
    auto fromReused = signer.sender(reused);
    EXPECT_EQ(fromReused.has_value(), from.has_value());
    if (from && fromReused) {
        EXPECT_EQ(*fromReused, *from);
    }
    if (!from)
        return "sender: " + from.error().message;
    if (auto st = validateTransaction(*tx); !st)
        return "validate: " + st.error().message;
    hash = tx->hash();
    sender = *from;
    intrinsic = *intrinsicGas(tx->data(), tx->accessList(), !tx->to().has_value(), {});
    return {};
}

TEST(TransactionEthTests, LondonCorpus) {
    const fs::path dir = fs::path(ORVEX_ETHTESTS_DIR) / "TransactionTests";
    if (!fs::exists(dir))
        GTEST_SKIP() << "no corpus at " << dir;
    std::size_t valid = 0, invalid = 0;
    Transaction reused;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json")
            continue;
        std::ifstream f(entry.path());
        std::stringstream ss;
        ss << f.rdbuf();
        const bj::value doc = bj::parse(ss.str());
        for (const auto& [name, test] : doc.as_object()) {
            SCOPED_TRACE(entry.path().filename().string() + " / " + std::string(name));
            const auto& result = test.at("result").as_object();
            const bj::value* london = result.if_contains("London");
            if (london == nullptr)
                continue;
            const auto& expect = london->as_object();
            // Malformed hex in the corpus is itself an invalid transaction.
            auto raw = fromHex(str(test.at("txbytes")));
            Hash hash;
            Address sender;
            std::uint64_t intrinsic = 0;
            const std::string err = raw ? check(*raw, reused, hash, sender, intrinsic) : "bad hex";
            if (expect.contains("exception")) {
                ++invalid;
                EXPECT_FALSE(err.empty()) << "expected " << str(expect.at("exception"));
                continue;
            }
            ++valid;
            ASSERT_TRUE(err.empty()) << err;
            EXPECT_EQ(hexData(hash.view()), str(expect.at("hash")));
            EXPECT_EQ(hexData(sender.view()), str(expect.at("sender")));
            EXPECT_EQ(intrinsic, *parseUint256(str(expect.at("intrinsicGas"))));
        }
    }
    EXPECT_GT(valid, 40u);
    EXPECT_GT(invalid, 100u);
}

}  // namespace
}  // namespace orvex::core
