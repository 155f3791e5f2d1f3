/*
 * Checks the RPC JSON layer against fixed expectations: how writeTransaction and writeReceipt
 * render a transaction record and its receipt, and how the parameter readers accept or refuse
 * hashes, quantities and block selectors. Rendered text is parsed back with Boost.JSON and probed
 * through member, so each assertion compares one JSON member as text. The block-selector table
 * runs decodeBlockSelectorJson over raw parameter texts. Each row is paired with the expected
 * kind, number and requireCanonical flag, or with a refusal.
 */
#include "orvex/rpc/eth_json.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "orvex/crypto/eip55.hpp"
#include "orvex/rpc/eth_params.hpp"

namespace orvex::rpc {
namespace {

namespace json = boost::json;

// Renders one transaction at block 7, index 3, under a block hash of 32 0xbb bytes, with chain id
// 9601. So blockNumber reads 0x7, transactionIndex 0x3 and chainId 0x2581.
json::object render(const app::txRecord& tx, TxShape shape) {
    JsonWriter w;
    const Bytes blockHash(32, 0xbb);
    writeTransaction(w, tx, shape, TxPlacement{7, blockHash, 3}, BigInt(9601));
    return json::parse(w.str()).as_object();
}

// Flattens a member to comparable text: strings come back without quotes, other values as
// serialized JSON (null, [], numbers), and a missing key as the marker <absent>.
std::string member(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr)
        return "<absent>";
    return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

// Each row fixes the transaction type and shape and the expected v, yParity and chainId. Type 0
// rows never expect yParity or chainId; the other types expect both.
TEST(EthJson, SignatureMembersPerTypeAndShape) {
    struct Case {
        std::uint8_t type;
        TxShape shape;
        const char* v;
        const char* yParity;
        const char* chainId;
    };
    // V = 27 shows which forms reduce v to its parity.
    const Case cases[] = {
        {0, TxShape::BlockMember, "0x1b", "<absent>", "<absent>"},
        {0, TxShape::ByHash, "0x1b", "<absent>", "<absent>"},
        {1, TxShape::BlockMember, "0x1", "0x1", "0x2581"},
        {1, TxShape::ByHash, "0x1b", "0x1", "0x2581"},
        {2, TxShape::BlockMember, "0x1", "0x1", "0x2581"},
        {2, TxShape::ByHash, "0x1", "0x1", "0x2581"},
        {74, TxShape::BlockMember, "0x1", "0x1", "0x2581"},
        {74, TxShape::ByHash, "0x1", "0x1", "0x2581"},
        // By block and index carries the signature as by hash does: clients rebuild the
        // signed transaction from any shape.
        {0, TxShape::ByBlockAndIndex, "0x1b", "<absent>", "<absent>"},
        {74, TxShape::ByBlockAndIndex, "0x1", "0x1", "0x2581"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the type and the numeric shape, so the failing row can be found.
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(static_cast<int>(c.shape)));
        app::txRecord tx;
        tx.Type = c.type;
        // R is zero, so r must render as 0x0, the minimal quantity form.
        tx.V = 27;
        tx.R = 0;
        const auto o = render(tx, c.shape);
        EXPECT_EQ(member(o, "v"), c.v);
        EXPECT_EQ(member(o, "yParity"), c.yParity);
        EXPECT_EQ(member(o, "chainId"), c.chainId);
        EXPECT_EQ(member(o, "r"), "0x0");
        // Only types 1 and 2 list accessList, empty here. data appears in every shape but
        // BlockMember, as 0x for no bytes.
        EXPECT_EQ(member(o, "accessList"), c.type == 1 || c.type == 2 ? "[]" : "<absent>");
        EXPECT_EQ(member(o, "data"), c.shape == TxShape::BlockMember ? "<absent>" : "0x");
    }
    // A type 74 record with only MaxFeePerGas set. The zero fee still renders as 0x0, while the
    // unset priority fee and the missing recipient render as JSON null.
    app::txRecord stable;
    stable.Type = 74;
    stable.MaxFeePerGas = BigInt(0);
    const auto o = render(stable, TxShape::ByHash);
    EXPECT_EQ(member(o, "type"), "0x4a");
    EXPECT_EQ(member(o, "maxFeePerGas"), "0x0");
    EXPECT_EQ(member(o, "maxPriorityFeePerGas"), "null");
    EXPECT_EQ(member(o, "to"), "null");
    EXPECT_EQ(member(o, "blockNumber"), "0x7");
    EXPECT_EQ(member(o, "transactionIndex"), "0x3");
    // 64 b digits: the 32 0xbb bytes that render passes in.
    EXPECT_EQ(member(o, "blockHash"), "0x" + std::string(64, 'b'));

    // Two access-list entries. The first has a full-width address and a one-byte storage key,
    // padded on the left to 64 digits. The second has a short address and no keys; its checksum
    // form has no letters, so it is written out literally.
    app::txRecord listed;
    listed.Type = 1;
    listed.AccessList.push_back(
        core::AccessTuple{Address::fromRight(Bytes(20, 0xab)), {Hash::fromRight(Bytes{0x01})}});
    listed.AccessList.push_back(core::AccessTuple{Address::fromRight(Bytes{0x02}), {}});
    EXPECT_EQ(member(render(listed, TxShape::BlockMember), "accessList"),
              R"([{"address":")" + crypto::toChecksumHex(listed.AccessList[0].address) +
                  R"(","storageKeys":["0x)" + std::string(63, '0') +
                  R"(1"]},{"address":"0x0000000000000000000000000000000000000002","storageKeys":[]}])");
}

// Checks what writeReceipt falls back to when the receipt leaves fields unset, then that fields
// set on the receipt take over.
TEST(EthJson, ReceiptFallbacks) {
    app::txRecord tx;
    tx.GasPrice = 5;
    tx.Type = 2;
    auto r = std::make_shared<app::liteReceipt>();
    r->Status = 7;  // anything but 1 is a failure
    tx.Receipt = r;
    JsonWriter w;
    const Bytes blockHash(32, 0xcc);
    writeReceipt(w, tx, blockHash);
    auto o = json::parse(w.str()).as_object();
    // The receipt has no effective price, so the transaction's GasPrice of 5 is used.
    EXPECT_EQ(member(o, "effectiveGasPrice"), "0x5");
    // Status 7 renders as 0x0, not as its own value.
    EXPECT_EQ(member(o, "status"), "0x0");
    EXPECT_EQ(member(o, "contractAddress"), "null");
    // An empty bloom is still written in full: 512 hex digits, 256 zero bytes.
    EXPECT_EQ(member(o, "logsBloom"), "0x" + std::string(512, '0'));
    // Pins the member count, so an added or dropped member is noticed.
    EXPECT_EQ(o.size(), 14u);
    EXPECT_EQ(member(o, "blockHash"), "0x" + std::string(64, 'c'));

    r = std::make_shared<app::liteReceipt>();
    r->Status = 1;
    r->EffectiveGasPrice = BigInt(0x10);
    r->ContractAddress[19] = 0xab;
    tx.Receipt = r;
    // Reuses the writer; clear drops the first receipt's text so the parse sees one document.
    w.clear();
    writeReceipt(w, tx, blockHash);
    o = json::parse(w.str()).as_object();
    EXPECT_EQ(member(o, "effectiveGasPrice"), "0x10");
    EXPECT_EQ(member(o, "status"), "0x1");
    // Only the last byte is set; the expected text is its checksum-case rendering.
    EXPECT_EQ(member(o, "contractAddress"), "0x00000000000000000000000000000000000000AB");
}

// parseBlockHash takes 0x or 0X with exactly 64 digits, and refuses a missing value.
TEST(EthJson, Parameters) {
    const std::string h = "0x" + std::string(64, 'A');
    EXPECT_EQ(parseBlockHash(h), Hash::fromRight(Bytes(32, 0xaa)));
    EXPECT_EQ(parseBlockHash("0X" + std::string(64, '1')), Hash::fromRight(Bytes(32, 0x11)));
    EXPECT_FALSE(parseBlockHash(h.substr(0, 65)));
    EXPECT_FALSE(parseBlockHash("1x" + std::string(64, '1')));
    EXPECT_FALSE(parseBlockHash(std::nullopt));

    // parseHexPrefixed needs a lower-case 0x and at least one hex digit. It reads digits up to the
    // first non-hex character (0x1fzz gives 31), allows leading zeros and refuses anything over 64
    // bits.
    EXPECT_EQ(parseHexPrefixed("0x2"), 2u);
    EXPECT_FALSE(parseHexPrefixed("2"));
    EXPECT_FALSE(parseHexPrefixed("0x"));
    EXPECT_FALSE(parseHexPrefixed("latest"));
    EXPECT_FALSE(parseHexPrefixed("0X10"));  // upper-case X is not a number here
    EXPECT_EQ(parseHexPrefixed("0x10"), 16u);
    EXPECT_EQ(parseHexPrefixed("0x1fzz"), 31u);
    EXPECT_FALSE(parseHexPrefixed("0xzz"));
    EXPECT_EQ(parseHexPrefixed("0xffffffffffffffff"), ~std::uint64_t{0});
    EXPECT_FALSE(parseHexPrefixed("0x10000000000000000"));
    EXPECT_EQ(parseHexPrefixed("0x00000000000000000001"), 1u);
}

// Table test of decodeBlockSelectorJson over raw parameter text. Tags are accepted in any letter
// case, with pending read as latest; quantities are strict; EIP-1898 objects need exactly one of
// blockNumber or blockHash.
TEST(EthJson, StateBlockSelectors) {
    using Kind = app::BlockRef::Kind;
    const std::string hash = "0x" + std::string(64, 'a');
    struct Case {
        std::string raw;  // the parameter's JSON text; empty when absent
        std::optional<Kind> want;  // nullopt: refused
        std::uint64_t number = 0;
        bool canonical = false;
    };
    const Case cases[] = {
        {"", Kind::Latest},
        {"null", Kind::Latest},
        {R"("latest")", Kind::Latest},
        {R"("pending")", Kind::Latest},
        {R"("Latest")", Kind::Latest},
        {R"("earliest")", Kind::Earliest},
        {R"("safe")", Kind::Safe},
        {R"("finalized")", Kind::Finalized},
        {R"("0x0")", Kind::Number, 0},
        {R"("0x1f")", Kind::Number, 31},
        {R"("0xffffffffffffffff")", Kind::Number, ~std::uint64_t{0}},
        {R"({"blockNumber":"0x2"})", Kind::Number, 2},
        {R"({"blockNumber":"latest"})", Kind::Latest},
        {R"({"blockHash":")" + hash + R"("})", Kind::Hash},
        {R"({"blockHash":")" + hash + R"(","requireCanonical":true})", Kind::Hash, 0, true},
        {R"({"blockHash":")" + hash + R"(","requireCanonical":false})", Kind::Hash},
        // Never read as the head: each of these is refused.
        {R"("")", std::nullopt},
        {R"("0x")", std::nullopt},
        {R"("0x1g")", std::nullopt},
        {R"("0X10")", std::nullopt},
        {R"("12")", std::nullopt},
        {R"("0x10000000000000000")", std::nullopt},
        {R"("newest")", std::nullopt},
        {"12", std::nullopt},
        {"true", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
        {R"({"blockNumber":2})", std::nullopt},
        {R"({"blockNumber":"0x2","blockHash":")" + hash + R"("})", std::nullopt},
        {R"({"blockNumber":"0x2","requireCanonical":true})", std::nullopt},
        {R"({"blockHash":"0x12"})", std::nullopt},
        {R"({"blockHash":"0x)" + std::string(64, 'z') + R"("})", std::nullopt},
        {R"({"blockHash":")" + hash + R"(","requireCanonical":"yes"})", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto got = decodeBlockSelectorJson(c.raw);
        // ASSERT stops the row before got is dereferenced; on an unexpected refusal the reason is
        // printed.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
        if (!got)
            continue;
        EXPECT_EQ(got->kind, *c.want);
        EXPECT_EQ(got->number, c.number);
        EXPECT_EQ(got->requireCanonical, c.canonical);
        // Every hash row uses 64 a digits, so the decoded hash is 32 0xaa bytes.
        if (got->kind == Kind::Hash) {
            EXPECT_EQ(got->hash, Hash::fromRight(Bytes(32, 0xaa)));
        }
    }
}

}  // namespace
}  // namespace orvex::rpc
