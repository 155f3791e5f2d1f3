/*
 * Table-driven tests of the environment readers. Each row sets or unsets one variable through
 * EnvGuard, calls the readers on it, and compares each result and the lines captured by
 * ScopedLogCapture. A row runs the logging readers and the silent ones on the same input. That way
 * a difference in accepted text, range or logging between them shows up in that row.
 */
#include "orvex/common/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "orvex/common/log.hpp"

namespace orvex {
namespace {

// The expected log lines below spell this name out literally, so they must change with it.
constexpr const char* kVar = "ORVEX_SETTINGS_TEST_VAR";

/// Sets (or, for nullopt, unsets) the test variable for the life of the object.
struct EnvGuard {
    // nullopt unsets the variable, keeping the unset case apart from the empty-string case. The
    // overwrite flag 1 replaces a value left from before.
    explicit EnvGuard(std::optional<std::string_view> value) {
        if (value)
            ::setenv(kVar, std::string(*value).c_str(), 1);
        else
            ::unsetenv(kVar);
    }
    // Unsetting on every exit keeps one row's value from reaching the next row or another test.
    ~EnvGuard() { ::unsetenv(kVar); }
};

// noLog and oneLog build the vector compared against capture.lines().
std::vector<std::string> noLog() {
    return {};
}
std::vector<std::string> oneLog(std::string line) {
    return {std::move(line)};
}

TEST(Settings, ParseDecimalInt64) {
    struct Case {
        std::string_view in;
        std::optional<std::int64_t> want;
    };
    // The rows bracket both ends of the range: INT64_MAX and INT64_MIN pass, and one step beyond
    // each fails. Leading zeros are accepted. Surrounding spaces, separators, hex prefixes and
    // fractions are rejected.
    const Case cases[] = {
        {"0", 0},
        {"+12", 12},
        {"-12", -12},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDecimalInt64(c.in), c.want) << c.in;
}

TEST(Settings, BoolReaders) {
    struct Case {
        std::optional<std::string_view> env;
        bool def;
        bool want;                      // parseBoolEnv
        std::vector<std::string> logs;  // parseBoolEnv
        bool wantExec;                  // parseExecBoolEnv
    };
    // The "y" row shows parseBoolEnv logging while parseExecBoolEnv falls back silently. The last
    // row expects the quote and newline in the value to appear escaped inside the quoted text of
    // the log line.
    const Case cases[] = {
        {std::nullopt, true, true, noLog(), true},
        {"", false, false, noLog(), false},
        {"1", false, true, noLog(), true},
        {"TRUE", false, true, noLog(), true},
        {"Yes", false, true, noLog(), true},
        {"on", false, true, noLog(), true},
        {"0", true, false, noLog(), false},
        {"False", true, false, noLog(), false},
        {"NO", true, false, noLog(), false},
        {"off", true, false, noLog(), false},
        {"y", true, true,
         oneLog(R"([init] invalid ORVEX_SETTINGS_TEST_VAR value "y", using default true)"), true},
        {" true", false, false,
         oneLog(R"([init] invalid ORVEX_SETTINGS_TEST_VAR value " true", using default false)"),
         false},
        {"tr\"ue\n", false, false,
         oneLog(R"([init] invalid ORVEX_SETTINGS_TEST_VAR value "tr\"ue\n", using default false)"),
         false},
    };
    for (const auto& c : cases) {
        EnvGuard env(c.env);
        ScopedLogCapture capture;
        EXPECT_EQ(parseBoolEnv(kVar, c.def), c.want) << c.env.value_or("<unset>");
        EXPECT_EQ(capture.lines(), c.logs);
        // Clearing the capture leaves only what parseExecBoolEnv logs for the following check.
        capture.clear();
        EXPECT_EQ(parseExecBoolEnv(kVar, c.def), c.wantExec) << c.env.value_or("<unset>");
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(Settings, IntegerReaders) {
    struct Case {
        std::optional<std::string_view> env;
        std::int64_t def;
        std::int64_t wantInt64;  // parseInt64Env
        std::int64_t wantBps;    // parseBpsEnv
        std::int64_t wantInt;    // parseEnvInt (never logs)
        bool int64Logs, bpsLogs;
    };
    // Rows where the readers disagree: "10001" passes parseInt64Env but is out of range for
    // parseBpsEnv, which logs. "-1" is rejected by both logging readers yet returned as -1 by
    // parseEnvInt, which has no bounds. The overflowing number falls back everywhere.
    const Case cases[] = {
        {std::nullopt, 5, 5, 5, 5, false, false},
        {"", 5, 5, 5, 5, false, false},
        {"0", 5, 0, 0, 0, false, false},
        {"10000", 5, 10000, 10000, 10000, false, false},
        {"10001", 5, 10001, 5, 10001, false, true},
        {"-1", 5, 5, 5, -1, true, true},
        {"+7", 5, 7, 7, 7, false, false},
        {"abc", 5, 5, 5, 5, true, true},
        {" 7", 5, 5, 5, 5, true, true},
        {"9223372036854775808", 5, 5, 5, 5, true, true},
    };
    for (const auto& c : cases) {
        EnvGuard env(c.env);
        // Unset and empty rows both give raw "", matching the text quoted in the expected line.
        const std::string raw(c.env.value_or(""));
        // Every row uses default 5, so one expected line serves both logging readers.
        const std::string logged =
            "[init] invalid ORVEX_SETTINGS_TEST_VAR value " + quote(raw) + ", using default 5";
        {
            // A fresh capture per reader keeps one reader's lines out of another's check.
            ScopedLogCapture capture;
            EXPECT_EQ(parseInt64Env(kVar, c.def), c.wantInt64) << raw;
            EXPECT_EQ(capture.lines(), c.int64Logs ? oneLog(logged) : noLog()) << raw;
        }
        {
            ScopedLogCapture capture;
            EXPECT_EQ(parseBpsEnv(kVar, c.def), c.wantBps) << raw;
            EXPECT_EQ(capture.lines(), c.bpsLogs ? oneLog(logged) : noLog()) << raw;
        }
        {
            ScopedLogCapture capture;
            EXPECT_EQ(parseEnvInt(kVar, c.def), c.wantInt) << raw;
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

TEST(Settings, IntegerReaderWithBounds) {
    struct Case {
        std::optional<std::string_view> env;
        std::int64_t want;
        bool logs;
    };
    // Bounds 1 and 10 are inclusive: "1" and "10" pass, while "0" and "11" fall back to 5 and log.
    const Case cases[] = {
        {std::nullopt, 5, false}, {"", 5, false},   {"0", 5, true},  {"1", 1, false},
        {"+9", 9, false},         {"10", 10, false}, {"11", 5, true}, {"x", 5, true},
    };
    for (const auto& c : cases) {
        EnvGuard env(c.env);
        const std::string raw(c.env.value_or(""));
        ScopedLogCapture capture;
        EXPECT_EQ(parseInt64EnvIn(kVar, 5, 1, 10), c.want) << raw;
        EXPECT_EQ(capture.lines(),
                  c.logs ? oneLog("[init] invalid ORVEX_SETTINGS_TEST_VAR value " + quote(raw) +
                                  ", using default 5")
                         : noLog())
            << raw;
    }
}

}  // namespace
}  // namespace orvex
