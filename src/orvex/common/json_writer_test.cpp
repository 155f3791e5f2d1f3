/*
 * Tests the JSON writer and its two free helpers against exact expected text. The areas covered
 * are string escaping, every scalar and empty container in one array, byte-order sorting of sorted
 * objects beside insertion-ordered ones, sorted-object corner cases, the indenting layout, and
 * stopping on misuse. The corner-case table runs every case through one reused writer via a
 * function pointer, so it checks that clear() leaves no state behind as well as checking each
 * output.
 */
#include "orvex/common/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvex {
namespace {

// These cases pin down where the escaping differs from the JSON minimum. "/" and DEL (0x7f) stay
// as they are, and U+202A passes through next to the two escaped separators. Valid multi-byte text
// up to U+10FFFF (f4 8f bf bf) is copied byte for byte.
TEST(JsonString, Escaping) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text 123", R"("plain text 123")"},
        {"\"\\/", R"("\"\\/")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
        {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
        // Each byte outside well-formed UTF-8 becomes one U+FFFD.
        {"a\xffz", R"("a\ufffdz")"},
        {"\xc3", R"("\ufffd")"},                          // truncated at the end
        {"\xe2\x82z", R"("\ufffd\ufffdz")"},              // truncated in the middle
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong '/'
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},      // overlong, three bytes
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"\x80\xbf", R"("\ufffd\ufffd")"},                // lone continuation bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.in), c.want) << c.want;
}

// One array holds every value form, so the commas between elements and the empty containers of all
// three kinds are checked together. INT64_MIN and UINT64_MAX test digit output at both extremes.
// quantity(0) gives "0x0" while empty bytes give a bare "0x".
TEST(JsonWriter, ScalarsAndArrays) {
    JsonWriter w;
    w.beginArray()
        .string("s")
        .boolean(true)
        .boolean(false)
        .null()
        .int64(std::numeric_limits<std::int64_t>::min())
        .uint64(std::numeric_limits<std::uint64_t>::max())
        .raw(R"({"pre":1})")
        .quantity(0)
        .quantity(0x1a2b)
        .hexBytes(Bytes{})
        .hexBytes(Bytes{0x00, 0xff})
        .beginArray()
        .endArray()
        .beginObject()
        .endObject()
        .beginSortedObject()
        .endObject()
        .endArray();
    EXPECT_EQ(w.str(),
              R"(["s",true,false,null,-9223372036854775808,18446744073709551615,{"pre":1},)"
              R"("0x0","0x1a2b","0x","0x00ff",[],{},{}])");
}

// "Z" (0x5a) sorts before every lower-case key, and "b" precedes "blockHash" because a prefix
// sorts first. The sorted object inside "logs" is sorted on its own. The ordered "error" object
// keeps code before message even inside a sorted parent.
TEST(JsonWriter, SortedAndOrderedObjects) {
    JsonWriter w;
    w.beginSortedObject()
        .quantity("number", 5)
        .key("logs")
        .beginArray()
        .beginSortedObject()
        .string("topic", "t")
        .string("address", "a")
        .endObject()
        .endArray()
        .key("error")
        .beginObject()  // declared field order survives inside a sorted parent
        .int64("code", -32000)
        .string("message", "m")
        .endObject()
        .string("Z", "capital sorts first")
        .string("blockHash", "h")
        .string("b", "prefix sorts before longer keys")
        .endObject();
    EXPECT_EQ(w.str(),
              R"({"Z":"capital sorts first","b":"prefix sorts before longer keys",)"
              R"("blockHash":"h","error":{"code":-32000,"message":"m"},)"
              R"("logs":[{"address":"a","topic":"t"}],"number":"0x5"})");
}

TEST(JsonWriter, SortedObjectEdgeCases) {
    struct Case {
        const char* name;
        void (*build)(JsonWriter&);
        std::string_view want;
    };
    const Case cases[] = {
        {"already sorted",
         [](JsonWriter& w) { w.beginSortedObject().int64("a", 1).int64("b", 2).endObject(); },
         R"({"a":1,"b":2})"},
        {"one member", [](JsonWriter& w) { w.beginSortedObject().null("x").endObject(); },
         R"({"x":null})"},
        {"repeated key keeps the last value",
         [](JsonWriter& w) {
             // "b" is added twice. Only the later value 3 is written, and its place comes from the
             // key, after "a", not from when it was added.
             w.beginSortedObject().int64("b", 1).int64("a", 2).int64("b", 3).endObject();
         },
         R"({"a":2,"b":3})"},
        {"repeated key, otherwise in order",
         [](JsonWriter& w) { w.beginSortedObject().int64("a", 1).int64("a", 2).endObject(); },
         R"({"a":2})"},
        {"raw key order, not escaped order",
         [](JsonWriter& w) {
             w.beginSortedObject().int64("a<", 1).int64("a\\", 2).int64("a", 3).endObject();
         },
         R"({"a":3,"a\u003c":1,"a\\":2})"},
        {"utf-8 keys sort after ascii by bytes",
         [](JsonWriter& w) {
             // The first byte of é is 0xc3, which is above 'z' (0x7a), so an unsigned byte
             // comparison puts it last.
             w.beginSortedObject().int64("\xc3\xa9", 1).int64("z", 2).endObject();
         },
         "{\"z\":2,\"\xc3\xa9\":1}"},
        {"nested sorted objects sort independently",
         [](JsonWriter& w) {
             // The inner object's members are sorted among themselves. The outer object then sees
             // "outer" as one member and places it after "a", which is added only once the inner
             // object has closed.
             w.beginSortedObject().key("outer").beginSortedObject().int64("y", 1).int64("x", 2);
             w.endObject().int64("a", 0).endObject();
         },
         R"({"a":0,"outer":{"x":2,"y":1}})"},
        {"siblings after a nested object",
         [](JsonWriter& w) {
             // Two sorted objects in a row: the second must start with none of the first one's
             // members left over.
             w.beginArray();
             for (int i = 0; i < 2; ++i)
                 w.beginSortedObject().int64("k", i).int64("j", i).endObject();
             w.endArray();
         },
         R"([{"j":0,"k":0},{"j":1,"k":1}])"},
    };
    JsonWriter w;  // reused: clear() must leave nothing behind
    for (const auto& c : cases) {
        w.clear();
        c.build(w);
        EXPECT_EQ(w.str(), c.want) << c.name;
    }
    // take() hands over the finished text and leaves str() empty for the next use.
    w.clear();
    w.beginSortedObject().string("b", "2").string("a", "1").endObject();
    EXPECT_EQ(w.take(), R"({"a":"1","b":"2"})");
    EXPECT_EQ(w.str(), "");
}

// A top-level scalar comes back unchanged, and empty containers stay on one line. Inside a string,
// brackets, colons, spaces and an escaped quote are copied as text rather than laid out.
TEST(JsonIndent, LayoutOfAnIndentingEncoder) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"5", "5"},
        {R"({"a":1})", "{\n  \"a\": 1\n}"},
        {R"({"a":[],"b":{},"c":[1,{"d":null}]})",
         "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}"},
        // Text inside strings is left alone, whitespace outside is dropped.
        {R"( { "k\" :{[,": "x y" } )", "{\n  \"k\\\" :{[,\": \"x y\"\n}"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendIndentedJson(out, c.in, "  ");
        EXPECT_EQ(out, c.want) << c.in;
    }
}

// A value inside an object without a key before it, and endObject closing an array, both abort
// with a message containing "misuse".
TEST(JsonWriterDeathTest, MisuseStops) {
    EXPECT_DEATH(
        {
            JsonWriter w;
            w.beginObject().string("value without key");
        },
        "misuse");
    EXPECT_DEATH(
        {
            JsonWriter w;
            w.beginArray().endObject();
        },
        "misuse");
}

}  // namespace
}  // namespace orvex
