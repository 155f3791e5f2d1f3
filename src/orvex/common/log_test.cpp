/*
 * Tests the formatter's verbs, the Go-style quoting, the time prefix and the logger's sink
 * handling. Local types cover the toString and argument-dependent lookup paths of renderValue. The
 * last test checks that concurrent writers to standard error never tear or merge lines.
 */
#include "orvex/common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace orvex {
namespace {

// Named offers only toString(), with no conversion to text, so it reaches the toString branch.
struct Named {
    std::string toString() const { return "named"; }
};

// toDecimal and toHexQuantity live in the same namespace as BigNumber, so argument-dependent
// lookup finds them. The %x case then drops the first two characters of the hex text.
struct BigNumber {
    std::string decimal, hex;
};
std::string toDecimal(const BigNumber& b) {
    return b.decimal;
}
std::string toHexQuantity(const BigNumber& b) {
    return b.hex;
}

TEST(Format, Verbs) {
    const std::optional<std::int64_t> absent;
    const std::optional<std::int64_t> present = 7;
    const Bytes bytes{0x00, 0xab};
    const Error err("decode tx: short input");
    struct Case {
        std::string got, want;
    };
    // uint8_t{16} is printed as the integer "10", not as a character. With %x, -255 gives "-ff".
    const Case cases[] = {
        {formatf("plain"), "plain"},
        {formatf("%d|%d|%d", 0, -42, std::numeric_limits<std::int64_t>::min()),
         "0|-42|-9223372036854775808"},
        {formatf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {formatf("%x|%x|%x", 255, std::uint8_t{16}, -255), "ff|10|-ff"},
        {formatf("%s=%v", std::string("k"), std::string_view("v")), "k=v"},
        {formatf("%t %v", true, false), "true false"},
        {formatf("%v %v %v", absent, present, nullptr), "<nil> 7 <nil>"},
        {formatf("%q", "a\"b\n"), R"("a\"b\n")"},
        {formatf("%x %v", bytes, bytes), "00ab 0x00ab"},
        {formatf("%x", std::string("AZ")), "415a"},
        {formatf("failed: %w", err), "failed: decode tx: short input"},
        {formatf("%v", Named{}), "named"},
        {formatf("%d %v %x", BigNumber{"255", "0xff"}, BigNumber{"0", "0x0"},
                 BigNumber{"255", "0xff"}),
         "255 0 ff"},
        {formatf("%v", 1.5), "1.5"},
        {formatf("100%% %d", 5), "100% 5"},
        {formatf("%d %d", 1), "1 %!d(MISSING)"},
        {formatf("%d", 1, "x"), "1%!(EXTRA x)"},
        {formatf("end %"), "end %!(NOVERB)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteLikeGo) {
    struct Case {
        std::string_view in, want;
    };
    // Each byte outside well-formed UTF-8 prints as its own \xNN, while a real U+FFFD (ef bf bd)
    // is printable and copied.
    const Case cases[] = {
        {"", R"("")"},
        {"abc XYZ 09", R"("abc XYZ 09")"},
        {"\\\"", R"("\\\"")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff", R"("\xff")"},                  // not UTF-8 at all
        {"\xc3", R"("\xc3")"},                  // truncated sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\xc2\x85|\xc2\xa0", R"("\u0085|\u00a0")"},
        {"\xe2\x80\xa8\xef\xbb\xbf", R"("\u2028\ufeff")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is shown
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Log, TimePrefix) {
    // TZ is saved and forced to UTC so the expected local time is fixed: 1700000000 gives
    // 2023/11/14 22:13:20. The saved value is restored before the checks, so a failure cannot leak
    // the setting.
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string a, b;
    appendLogTimePrefix(a, 1700000000);
    appendLogTimePrefix(b, 946684799);
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(a, "2023/11/14 22:13:20 ");
    EXPECT_EQ(b, "1999/12/31 23:59:59 ");
}

TEST(Log, LinesGoToTheSinkWhole) {
    std::vector<std::string> got;
    // The sink captures got by reference, so the previous sink is restored before got is read.
    LogSink previous = setLogSink([&](std::string_view line) { got.emplace_back(line); });
    logLine("[init] hello");
    logLine("ends in newline\n");
    logLine("");
    logf("[rpc] n=%d ok=%t", 3, true);
    setLogSink(std::move(previous));

    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    const std::vector<std::string> bodies = {"[init] hello\n", "ends in newline\n", "\n",
                                             "[rpc] n=3 ok=true\n"};
    ASSERT_EQ(got.size(), bodies.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(std::regex_search(got[i], prefix)) << got[i];
        // substr(20) skips the prefix. The raw sink receives whole lines, so each body keeps its
        // final newline.
        EXPECT_EQ(got[i].substr(20), bodies[i]);
    }
}

// When inner is destroyed it restores outer's sink. "to outer" therefore reaches outer only, and
// outer never sees "to inner".
TEST(Log, CaptureStripsPrefixAndRestores) {
    {
        ScopedLogCapture outer;
        {
            ScopedLogCapture inner;
            logLine("to inner");
            EXPECT_EQ(inner.lines(), std::vector<std::string>{"to inner"});
        }
        logLine("to outer");
        EXPECT_EQ(outer.lines(), std::vector<std::string>{"to outer"});
    }
}

// Concurrent writers to standard error: every line arrives whole and well formed.
TEST(Log, ThreadsDoNotInterleaveOnStderr) {
    // Each thread pads with a different length (100, 150, 200, 250) and letter (a–d). A line
    // mixing two writes fails either the regex or the padding check.
    constexpr int kThreads = 4, kLines = 300;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string pad(static_cast<std::size_t>(100 + t * 50), static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                logf("[test] t=%d i=%d %s", t, i, pad);
        });
    for (auto& th : threads)
        th.join();
    const std::string out = testing::internal::GetCapturedStderr();

    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[test\] t=(\d) i=\d+ ([a-d]+)$)");
    std::istringstream in(out);
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        // ASSERT stops at the first malformed line, printing only its first 80 characters.
        ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(m[2].str(), std::string(static_cast<std::size_t>(100 + t * 50),
                                          static_cast<char>('a' + t)));
        ++count;
    }
    // The total shows that no line was lost or merged into another.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace orvex
