// The public Ethereum RLP test files: valid cases must decode strictly and re-encode to the same
// bytes (which must also equal our encoding of the "in" value); invalid ones must be rejected.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvex/common/hex.hpp"
#include "orvex/rlp/rlp.hpp"

namespace orvex::rlp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path kDir = fs::path(ORVEX_ETHTESTS_DIR) / "RLPTests";

json::object loadFile(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return json::parse(ss.str()).as_object();
}

/// Big-endian bytes of a non-negative decimal of any size (the "#123..." form can pass 2^256).
Bytes decimalToBytes(std::string_view digits) {
    Bytes be;  // big-endian magnitude
    for (char ch : digits) {
        unsigned carry = static_cast<unsigned>(ch - '0');
        for (std::size_t i = be.size(); i-- > 0;) {
            const unsigned v = be[i] * 10u + carry;
            be[i] = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
        if (carry != 0)
            be.insert(be.begin(), static_cast<std::uint8_t>(carry));
    }
    return be;
}

/// Encodes a test's "in" value: strings as bytes, "#digits" and JSON numbers as integers,
/// arrays as lists.
void encodeIn(Bytes& out, const json::value& v) {
    if (v.is_string()) {
        const std::string_view s = v.as_string();
        if (!s.empty() && s[0] == '#')
            appendBytes(out, decimalToBytes(s.substr(1)));
        else
            appendBytes(out, asBytes(s));
    } else if (v.is_int64()) {
        appendUint(out, static_cast<std::uint64_t>(v.as_int64()));
    } else if (v.is_uint64()) {
        appendUint(out, v.as_uint64());
    } else if (v.is_array()) {
        Bytes payload;
        for (const auto& item : v.as_array())
            encodeIn(payload, item);
        appendListHeader(out, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
    } else {
        ADD_FAILURE() << "unexpected input value " << json::serialize(v);
    }
}

TEST(RlpEthTests, Corpus) {
    ASSERT_TRUE(fs::exists(kDir)) << kDir;
    std::size_t valid = 0, invalid = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kDir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json")
            continue;
        for (const auto& [name, test] : loadFile(entry.path())) {
            SCOPED_TRACE(entry.path().filename().string() + " " + std::string(name));
            const auto& t = test.as_object();
            const json::value& in = t.at("in");
            auto outBytes = fromHex(t.at("out").as_string());
            ASSERT_TRUE(outBytes);
            auto decoded = decodeValue(*outBytes);
            if (in.is_string() && in.as_string() == "INVALID") {
                EXPECT_FALSE(decoded) << "accepted invalid input";
                ++invalid;
                continue;
            }
            ASSERT_TRUE(decoded) << decoded.error().what();
            Bytes again;
            appendValue(again, *decoded);
            EXPECT_EQ(toHex(again), toHex(*outBytes));
            if (!(in.is_string() && in.as_string() == "VALID")) {
                Bytes ours;
                encodeIn(ours, in);
                EXPECT_EQ(toHex(ours), toHex(*outBytes));
            }
            ++valid;
        }
    }
    EXPECT_GT(valid, 20u);
    EXPECT_GT(invalid, 20u);
}

}  // namespace
}  // namespace orvex::rlp
