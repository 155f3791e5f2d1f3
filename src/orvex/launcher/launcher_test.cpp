/*
 * Tests the launcher's Go-style flag parsing and its log filter, and, when ORVEX_NODE_BIN names a
 * built orvex-node, whole launcher runs. The run tests copy that binary into a per-test temporary
 * directory beside shell scripts named orvex-abci and cometbft. These scripts write their
 * arguments, selected environment variables, pids and received SIGTERMs into files in that
 * directory. runUntilExit forks and execs the copy with stderr redirected to launcher.log, polls
 * that log until the cometbft script's ready line appears, then hands the launcher's pid to a
 * callback that stops, kills or provokes it. Each test then checks the log text, the exit status
 * and the files the scripts left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "orvex/common/flags.hpp"
#include "orvex/launcher/launcher.hpp"
#include "orvex/launcher/log_filter.hpp"

namespace fs = std::filesystem;

namespace orvex::launcher {
namespace {

// Each case gets a fresh FlagSet with string flag home and bool flag dev. Outcomes other than Ok
// must put the usage text into err, and only Ok cases check values. Example:
// {"start","-home","/x"} stops flag parsing at the first non-flag word, so home stays "def" and
// all three words are positional.
TEST(Flags, GoStyleParsing) {
    struct Case {
        std::vector<std::string> args;
        FlagSet::Outcome outcome;
        std::string home;
        bool dev;
        std::vector<std::string> positional;
    };
    const Case cases[] = {
        {{}, FlagSet::Outcome::Ok, "def", false, {}},
        {{"-home", "/x", "start"}, FlagSet::Outcome::Ok, "/x", false, {"start"}},
        {{"--home=/y", "-dev"}, FlagSet::Outcome::Ok, "/y", true, {}},
        {{"-dev=false"}, FlagSet::Outcome::Ok, "def", false, {}},
        // Flags after the command are not flags.
        {{"start", "-home", "/x"}, FlagSet::Outcome::Ok, "def", false, {"start", "-home", "/x"}},
        {{"--", "-dev"}, FlagSet::Outcome::Ok, "def", false, {"-dev"}},
        {{"-nope"}, FlagSet::Outcome::Error, "def", false, {}},
        {{"-home"}, FlagSet::Outcome::Error, "def", false, {}},
        {{"-dev=maybe"}, FlagSet::Outcome::Error, "def", false, {}},
        {{"-h"}, FlagSet::Outcome::Help, "def", false, {}},
    };
    for (const auto& c : cases) {
        FlagSet f("Usage: x [start]\n");
        f.addString("home", "def", "Base data directory");
        f.addBool("dev", false, "Dev mode");
        std::string err;
        // Printing the args names the failing case, since every case runs inside this one test.
        EXPECT_EQ(f.parse(c.args, err), c.outcome) << ::testing::PrintToString(c.args);
        if (c.outcome != FlagSet::Outcome::Ok) {
            EXPECT_NE(err.find("Usage: x [start]\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(f.getString("home"), c.home);
        EXPECT_EQ(f.getBool("dev"), c.dev);
        EXPECT_EQ(f.positional(), c.positional);
    }
}

TEST(Flags, UsageListsDefaults) {
    FlagSet f("Usage: x [start]\n");
    f.addString("abci.http", ":8080", "HTTP listen address");
    f.addBool("dev", false, "Dev mode");
    // The expected text fixes the layout: two-space indent, the type word only for the string
    // flag, then a tab-indented description with the default quoted. The bool flag with default
    // false gets no default note.
    EXPECT_EQ(f.usage(),
              "Usage: x [start]\n"
              "  -abci.http string\n    \tHTTP listen address (default \":8080\")\n"
              "  -dev\n    \tDev mode\n");
}

TEST(LogFilter, DropLists) {
    // Leading and trailing blanks are trimmed before splitting and each item is trimmed after, so
    // " , " yields no items at all.
    EXPECT_EQ(splitDropList("  foo , ,bar  ,"), (std::vector<std::string>{"foo", "bar"}));
    EXPECT_TRUE(splitDropList(" , ").empty());

    struct Case {
        const char* truth;
        bool def;
        bool want;
    };
    // Empty and unknown words fall back to def, so "maybe" returns whichever default is passed. "
    // Y " shows trimming and case folding.
    for (auto c : std::initializer_list<Case>{{"", true, true},     {" Y ", false, true},
                                              {"off", true, false}, {"N", true, false},
                                              {"maybe", true, true}, {"maybe", false, false}})
        EXPECT_EQ(parseTruth(c.truth, c.def), c.want) << c.truth;

    LogFilter f;
    f.global = {"noise"};
    // The empty item must not make every abci line match; containsAny skips empty substrings.
    f.perProc["abci"] = {"[ApplyTx]", ""};
    // Global substrings apply to any child, while the "abci" list applies only to lines from abci,
    // as the next two checks show.
    EXPECT_TRUE(f.drop("cometbft", "some noise here"));
    EXPECT_TRUE(f.drop("abci", "x [ApplyTx] to=0x1"));
    EXPECT_FALSE(f.drop("cometbft", "x [ApplyTx] to=0x1"));
    EXPECT_FALSE(f.drop("abci", "useful line"));  // the empty substring matches nothing
}

// Environment variables are process-wide, so this test clears them at both ends to keep other
// tests unaffected. With ORVEX_ABCI_LOG_QUIET unset, the built-in quiet list is active and
// [ApplyTx] lines are dropped; set to "off", they pass.
TEST(LogFilter, FromEnvironment) {
    ::unsetenv("ORVEX_ABCI_LOG_QUIET");
    ::setenv("ORVEX_LOG_DROP", " alpha , ,beta ", 1);
    auto f = LogFilter::fromEnvironment();
    EXPECT_TRUE(f.drop("abci", "[ApplyTx] to=x"));
    EXPECT_TRUE(f.drop("cometbft", "has beta"));
    EXPECT_TRUE(f.drop("abci", "has alpha"));
    ::setenv("ORVEX_ABCI_LOG_QUIET", "off", 1);
    f = LogFilter::fromEnvironment();
    EXPECT_FALSE(f.drop("abci", "[ApplyTx] to=x"));
    ::unsetenv("ORVEX_ABCI_LOG_QUIET");
    ::unsetenv("ORVEX_LOG_DROP");
}

#ifdef ORVEX_NODE_BIN

/// A temporary directory holding a copy of orvex-node, a stand-in orvex-abci beside it and a
/// stand-in cometbft. The stand-ins record their arguments and the signals they receive.
class LauncherRun : public ::testing::Test {
protected:
    // Unique per process and test name, so runs of different tests never share files.
    fs::path dir;
    // Passed to the launcher as ORVEX_HOME and not created here, so the tests can observe the
    // launcher creating home/cometbft through the cometbft script's init branch.
    fs::path home;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("orvex-node-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same pid and test name before rebuilding
        // the directory.
        fs::remove_all(dir);
        fs::create_directories(dir / "work");
        home = dir / "home";
        // The launcher runs as a copy inside dir so that it finds orvex-abci and genesis.json
        // beside itself.
        fs::copy_file(ORVEX_NODE_BIN, dir / "orvex-node");
        // Records its arguments and the two variables (or "unset"). It then prints an [ApplyTx]
        // line and a whitespace-only line, both of which the launcher is expected to keep out of
        // its log, and loops until SIGTERM, which it notes in signals.
        writeScript("orvex-abci",
                    "echo \"$@\" > \"$D/abci.args\"\n"
                    "echo \"ORVEX_GENESIS=${ORVEX_GENESIS-unset} QC=${ORVEX_QC_ENFORCE-unset}\" > \"$D/abci.env\"\n"
                    "trap 'echo abci >> \"$D/signals\"; exit 0' TERM\n"
                    "echo '[ApplyTx] to=0x1 status=1 gasUsed=21000'\n"
                    "echo '   '\n"
                    "echo 'abci ready'\n"
                    "while true; do sleep 0.05; done\n");
        // For "init" it appends to init.count and creates config/genesis.json under its third
        // argument, the home directory; otherwise it records its arguments and loops until
        // SIGTERM.
        writeScript("cometbft",
                    "if [ \"$1\" = init ]; then echo init >> \"$D/init.count\"; mkdir -p \"$3/config\";"
                    " echo '{}' > \"$3/config/genesis.json\"; exit 0; fi\n"
                    "echo \"$@\" > \"$D/comet.args\"\n"
                    "trap 'echo cometbft >> \"$D/signals\"; exit 0' TERM\n"
                    "echo 'cometbft ready'\n"
                    "while true; do sleep 0.05; done\n");
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeScript(const std::string& name, const std::string& body) {
        // Every script starts by setting D to the test directory, so its record files land there
        // whatever the launcher's working directory.
        std::ofstream(dir / name) << "#!/bin/sh\nD='" << dir.string() << "'\n" << body;
        // Execute permission is needed for the launcher to start the script.
        fs::permissions(dir / name, fs::perms::owner_all);
    }

    // A missing file reads as an empty string, which the polling loop treats as "not ready yet".
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    /// Starts the launcher with `args`, waits until both children are up, sends SIGTERM and
    /// returns the launcher's log and exit status.
    std::pair<std::string, int> runAndStop(std::vector<std::string> args, bool expectChildren = true) {
        return runUntilExit(std::move(args), expectChildren,
                            [](pid_t launcher) { ::kill(launcher, SIGTERM); });
    }

    /// Starts the launcher with `args`, waits until both children are up, runs `act` with the
    /// launcher's pid and returns the launcher's log and exit status once it has exited.
    std::pair<std::string, int> runUntilExit(std::vector<std::string> args, bool expectChildren,
                                             const std::function<void(pid_t)>& act) {
        const fs::path log = dir / "launcher.log";
        // Removing the old log keeps the poll from seeing "cometbft ready" from an earlier run in
        // the same test.
        fs::remove(log);
        pid_t pid = ::fork();
        // In the child: working directory dir/work, so the working-directory genesis lookup sees
        // work/genesis.json; stderr goes to the log; ORVEX_HOME points at home.
        if (pid == 0) {
            ::chdir((dir / "work").c_str());
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDERR_FILENO);
            ::setenv("ORVEX_HOME", home.c_str(), 1);
            // The char pointers point into args and self, which stay alive until execv replaces
            // the process.
            std::vector<char*> argv;
            std::string self = (dir / "orvex-node").string();
            argv.push_back(self.data());
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        // Polls up to 200 × 25 ms, about 5 s, for cometbft's ready line, and runs act even if it
        // never appears. With expectChildren false the launcher must exit by itself and is only
        // waited for.
        if (expectChildren) {
            for (int i = 0; i < 200 && slurp(log).find("cometbft ready") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            act(pid);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A launcher ended by a signal reports -1, because WIFEXITED is false for it.
        return {slurp(log), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }
};

TEST_F(LauncherRun, StartsBothChildrenAndStopsThemOnSigterm) {
    // Both genesis files exist so the run shows that the one beside the launcher wins. -dev shows
    // up in abci.env as QC=false.
    std::ofstream(dir / "genesis.json") << "{}";         // beside the launcher: preferred
    std::ofstream(dir / "work" / "genesis.json") << "{}";  // in the working directory
    auto [log, status] = runAndStop({"-dev", "-cometbft", (dir / "cometbft").string()});
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("cometbft home not initialized at " + (home / "cometbft").string()), std::string::npos);
    EXPECT_NE(log.find("dev: ORVEX_QC_ENFORCE=false, ORVEX_PBS_REQUIRED=false, ORVEX_ALLOW_BUILDER_FALLBACK=true"), std::string::npos);
    EXPECT_NE(log.find("started abci pid="), std::string::npos);
    EXPECT_NE(log.find("[abci] abci ready"), std::string::npos);
    EXPECT_NE(log.find("[cometbft] cometbft ready"), std::string::npos);
    EXPECT_EQ(log.find("[ApplyTx]"), std::string::npos);  // built-in quiet list
    EXPECT_EQ(log.find("[abci]    "), std::string::npos);  // blank lines are never logged
    EXPECT_NE(log.find("signal terminated received, shutting down..."), std::string::npos);
    const std::string genesis = (dir / "genesis.json").string();
    EXPECT_EQ(slurp(dir / "abci.args"), "-abci.laddr tcp://127.0.0.1:26658 -abci.transport socket "
                                        "-http.addr 127.0.0.1:8080 -genesis " + genesis + "\n");
    EXPECT_EQ(slurp(dir / "abci.env"), "ORVEX_GENESIS=" + genesis + " QC=false\n");
    EXPECT_EQ(slurp(dir / "comet.args"), "start --home " + (home / "cometbft").string() +
                                             " --proxy_app tcp://127.0.0.1:26658\n");
    const std::string signals = slurp(dir / "signals");
    EXPECT_NE(signals.find("abci"), std::string::npos);
    EXPECT_NE(signals.find("cometbft"), std::string::npos);

    // A second start finds the home initialised.
    auto second = runAndStop({"-cometbft", (dir / "cometbft").string()});
    EXPECT_EQ(second.second, 0);
    // A single "init" line proves the second start skipped cometbft init.
    EXPECT_EQ(slurp(dir / "init.count"), "init\n");
}

TEST_F(LauncherRun, KillsACometbftThatIgnoresSigterm) {
    // This script notes SIGTERM but keeps running, so the launcher must escalate after its 5 s
    // grace period.
    writeScript("cometbft",
                "if [ \"$1\" = init ]; then mkdir -p \"$3/config\"; echo '{}' > \"$3/config/genesis.json\"; exit 0; fi\n"
                "echo $$ > \"$D/comet.pid\"\n"
                "trap 'echo cometbft >> \"$D/signals\"' TERM\n"
                "echo 'cometbft ready'\n"
                "while true; do sleep 0.05; done\n");
    auto [log, status] = runAndStop({"-cometbft", (dir / "cometbft").string()});
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("cometbft did not stop within 5s; killing it"), std::string::npos) << log;
    EXPECT_NE(slurp(dir / "signals").find("cometbft"), std::string::npos);  // asked first
    const pid_t comet = std::stoi(slurp(dir / "comet.pid"));
    // Signal 0 only tests that the pid exists; failure means the process is gone.
    EXPECT_NE(::kill(comet, 0), 0);  // gone, not left behind
}

TEST_F(LauncherRun, AChildThatEndsOnItsOwnStopsTheNode) {
    // Each stand-in records its pid, stops on SIGTERM, and otherwise runs until a file names its
    // exit status.
    for (const char* name : {"orvex-abci", "cometbft"}) {
        // Each script runs until a file named <self>.exit supplies its exit status, so the test
        // decides which child ends and how.
        const std::string self = name == std::string("cometbft") ? "cometbft" : "abci";
        writeScript(name,
                    "if [ \"$1\" = init ]; then mkdir -p \"$3/config\"; echo '{}' > \"$3/config/genesis.json\"; exit 0; fi\n"
                    "echo $$ > \"$D/" + self + ".pid\"\n"
                    "trap 'echo " + self + " >> \"$D/signals\"; exit 0' TERM\n"
                    "echo '" + self + " ready'\n"
                    "while [ ! -f \"$D/" + self + ".exit\" ]; do sleep 0.05; done\n"
                    "exit $(cat \"$D/" + self + ".exit\")\n");
    }
    struct Case {
        const char* child;
        int exitStatus;  // 0: killed with SIGKILL instead
        const char* logged;
    };
    const Case cases[] = {
        {"abci", 3, "abci exited unexpectedly (exit status 3); stopping cometbft"},
        {"abci", 0, "abci exited unexpectedly (killed by signal SIGKILL); stopping cometbft"},
        {"cometbft", 3, "cometbft exited unexpectedly (exit status 3); stopping abci"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Record files from the previous case are removed, so signals shows only this case's stop
        // request and no script exits at once.
        for (const char* f : {"signals", "abci.exit", "cometbft.exit"})
            fs::remove(dir / f);
        const std::string other = c.child == std::string("abci") ? "cometbft" : "abci";
        auto [log, status] = runUntilExit({"-cometbft", (dir / "cometbft").string()}, true, [&](pid_t) {
            if (c.exitStatus != 0)
                std::ofstream(dir / (std::string(c.child) + ".exit")) << c.exitStatus;
            else
                ::kill(std::stoi(slurp(dir / (std::string(c.child) + ".pid"))), SIGKILL);
        });
        // An unexpected child exit must give a non-zero status and must not go through the SIGTERM
        // shutdown path.
        EXPECT_NE(status, 0) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("shutting down"), std::string::npos) << log;
        EXPECT_EQ(slurp(dir / "signals"), other + "\n");  // the other one was asked to stop
        for (const char* name : {"abci", "cometbft"}) {
            // Neither is left running nor as a zombie: the launcher reaped both.
            const pid_t child = std::stoi(slurp(dir / (std::string(name) + ".pid")));
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << name;
        }
    }
}

TEST_F(LauncherRun, ChildrenStopWhenTheLauncherIsKilled) {
    // A launcher killed outright cannot stop its children itself; left running, they would
    // hold the node's ports and a restart would fail.
    for (const char* name : {"orvex-abci", "cometbft"}) {
        const std::string self = name == std::string("cometbft") ? "cometbft" : "abci";
        writeScript(name,
                    "if [ \"$1\" = init ]; then mkdir -p \"$3/config\"; echo '{}' > \"$3/config/genesis.json\"; exit 0; fi\n"
                    "echo $$ > \"$D/" + self + ".pid\"\n"
                    "trap 'echo " + self + " >> \"$D/signals\"; exit 0' TERM\n"
                    "echo '" + self + " ready'\n"
                    "while true; do sleep 0.05; done\n");
    }
    auto [log, status] = runUntilExit({"-cometbft", (dir / "cometbft").string()}, true,
                                      [](pid_t launcher) { ::kill(launcher, SIGKILL); });
    // The launcher was SIGKILLed, so runUntilExit reports -1.
    EXPECT_EQ(status, -1) << log;
    // Gone, or a zombie waiting for whoever adopted it: either way no longer running.
    const auto running = [](pid_t p) {
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string pid, comm, state;
        // The third field of /proc/<pid>/stat is the process state; "Z" marks a zombie, and an
        // unreadable file means the process is gone.
        return stat >> pid >> comm >> state && state != "Z";
    };
    for (const char* name : {"abci", "cometbft"}) {
        const pid_t child = std::stoi(slurp(dir / (std::string(name) + ".pid")));
        for (int i = 0; i < 200 && running(child); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_FALSE(running(child)) << name;
    }
    // Each child recorded a SIGTERM, so it was asked to stop after the launcher died rather than
    // being left running.
    const std::string signals = slurp(dir / "signals");
    EXPECT_NE(signals.find("abci"), std::string::npos) << signals;
    EXPECT_NE(signals.find("cometbft"), std::string::npos) << signals;
}

TEST_F(LauncherRun, NoGenesisAnywhere) {
    // "-home" after "start" is positional, so data still goes under ORVEX_HOME. No genesis in dir
    // or work means no -genesis flag and no ORVEX_GENESIS, and without -dev there is no QC
    // override.
    auto [log, status] = runAndStop({"-cometbft", (dir / "cometbft").string(), "start", "-home", "/nonexistent"});
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(slurp(dir / "abci.args"),
              "-abci.laddr tcp://127.0.0.1:26658 -abci.transport socket -http.addr "
              "127.0.0.1:8080\n");
    EXPECT_EQ(slurp(dir / "abci.env"), "ORVEX_GENESIS=unset QC=unset\n");
    EXPECT_TRUE(fs::exists(home / "cometbft"));  // -home after the command was ignored
}

// A bad command and a cometbft that cannot be run both exit with 1, and a flag error with 2. For
// the missing cometbft, the failed init is only a warning; the failed start is fatal.
// expectChildren is false because nothing becomes ready.
TEST_F(LauncherRun, FatalConditions) {
    auto [log, status] = runAndStop({"stop"}, false);
    EXPECT_EQ(status, 1);
    EXPECT_NE(log.find("unknown command \"stop\" (only 'start' supported)"), std::string::npos);

    std::tie(log, status) = runAndStop({"-cometbft", (dir / "missing").string()}, false);
    EXPECT_EQ(status, 1);
    EXPECT_NE(log.find("warning: failed to init cometbft home"), std::string::npos);
    EXPECT_NE(log.find("failed to start cometbft"), std::string::npos);

    std::tie(log, status) = runAndStop({"-bogus"}, false);
    EXPECT_EQ(status, 2);
    EXPECT_NE(log.find("flag provided but not defined: -bogus"), std::string::npos);
}

#endif

}  // namespace
}  // namespace orvex::launcher
