/*
 * Checks the int-map encoding's key order and escaping, that encode and decode round-trip, and,
 * case by case, which members decodeIntMap keeps from valid, damaged and non-object text and
 * whether it flags damage.
 */
#include "orvex/app/int_map_file.hpp"

#include <gtest/gtest.h>

namespace orvex::app {
namespace {

TEST(IntMapFile, EncodeSorted) {
    const IntMap m{{"b", 2}, {"a", -1}, {"<&>", 3}};
    EXPECT_EQ(encodeIntMap(m), R"({"\u003c\u0026\u003e":3,"a":-1,"b":2})");
    EXPECT_EQ(encodeIntMap({}), "{}");
    const auto back = decodeIntMap(encodeIntMap(m));
    EXPECT_FALSE(back.damaged);
    EXPECT_EQ(back.entries, m);
}

// What a damaged file still gives: the members before the damage.
TEST(IntMapFile, DamagedContent) {
    struct Case {
        const char* text;
        IntMap want;
        bool damaged;
    };
    // Two damaged cases are valid JSON: the full parse skips the string and double members and
    // keeps the integer ones. The last three yield nothing: empty text and stray bytes fail to
    // parse, and "[1,2]" parses but is not an object, so salvage finds no opening brace.
    const Case cases[] = {
        {R"({"a":1,"b":2})", {{"a", 1}, {"b", 2}}, false},
        {R"( { "a" : 1 , "b":2 } )", {{"a", 1}, {"b", 2}}, false},
        {R"({"a":1,"b":2,)", {{"a", 1}, {"b", 2}}, true},
        {R"({"a":1,"b":23)", {{"a", 1}}, true},  // "23" may have lost digits
        {R"({"a":1,"b)", {{"a", 1}}, true},
        {R"({"a\"x":1,"b":)", {{"a\"x", 1}}, true},
        {R"({"a":1,"b":"x","c":3})", {{"a", 1}, {"c", 3}}, true},
        {R"({"a":1.5})", {}, true},
        {"", {}, true},
        {"[1,2]", {}, true},
        {"\x01\x02garbage", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = decodeIntMap(c.text);
        EXPECT_EQ(r.entries, c.want);
        EXPECT_EQ(r.damaged, c.damaged);
    }
}

}  // namespace
}  // namespace orvex::app
