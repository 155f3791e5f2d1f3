#include "orvex/launcher/launcher.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "orvex/common/flags.hpp"
#include "orvex/common/log.hpp"
#include "orvex/launcher/child.hpp"
#include "orvex/launcher/log_filter.hpp"

namespace fs = std::filesystem;

namespace orvex::launcher {
namespace {

constexpr auto kAbciHeadStart = std::chrono::milliseconds(600);
// How long each child may take to stop before it is killed. orvex-abci lets running requests
// finish for up to 5 s. CometBFT can hang in its own shut-down once the application has gone
// (its ABCI client waits for answers that will never come), so it is not waited for forever.
constexpr auto kAbciStopGrace = std::chrono::seconds(10);
constexpr auto kCometStopGrace = std::chrono::seconds(5);

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void fatal(const std::string& msg) {
    logLine(msg);
    std::exit(1);
}

std::string signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        default:
            return "signal " + std::to_string(sig);
    }
}

/// Directory of the running program.
std::string selfDir(const char* argv0) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = fs::absolute(argv0, ec);
    return self.parent_path().string();
}

/// Runs `cometbft init` to completion with its output discarded.
std::string runInit(const std::string& cometbft, const std::string& home) {
    auto path = lookPath(cometbft);
    if (!path)
        return path.error().message;
    pid_t pid = ::fork();
    if (pid < 0)
        return std::strerror(errno);
    if (pid == 0) {
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        ::execl(path->c_str(), cometbft.c_str(), "init", "--home", home.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    return "signal: " + std::string(strsignal(WTERMSIG(status)));
}

/// Asks both children to stop, "abci" first, and kills one that outlasts its grace.
void stopChildren(Child& abci, Child& comet) {
    abci.signal(SIGTERM);
    comet.signal(SIGTERM);
    const std::pair<Child*, std::chrono::seconds> stops[] = {{&abci, kAbciStopGrace},
                                                             {&comet, kCometStopGrace}};
    for (const auto& [c, grace] : stops) {
        if (!c->waitExit(grace)) {
            logLine(c->name() + " did not stop within " + std::to_string(grace.count()) +
                    "s; killing it");
            c->signal(SIGKILL);
        }
        c->wait();
    }
}

}  // namespace

std::optional<std::string> chooseGenesis(const std::string& flagValue, const std::string& launcherDir) {
    if (!flagValue.empty())
        return flagValue;
    if (std::string beside = launcherDir + "/genesis.json"; isRegularFile(beside))
        return beside;
    if (exists("genesis.json"))
        return std::string("genesis.json");
    return std::nullopt;
}

std::string abciProgram(const std::string& launcherDir) {
    std::string beside = launcherDir + "/orvex-abci";
    return exists(beside) ? beside : std::string("orvex-abci");
}

int run(int argc, char** argv) {
    const LauncherSettings settings = readLauncherSettings();
    FlagSet flags("Usage: " + std::string(argv[0]) + " [start]\n");
    flags.addString("cometbft", "cometbft", "Path to cometbft binary (on PATH by default)");
    flags.addString("home", settings.home, "Base data directory (contains cometbft/)");
    flags.addString("abci.laddr", "tcp://127.0.0.1:26658", "ABCI listen address for orvex-abci");
    flags.addString("abci.http", "127.0.0.1:8080",
                    "HTTP listen address for orvex-abci (/healthz,/rpc)");
    flags.addString("genesis", "", "Path to genesis.json (defaults to ./genesis.json if present)");
    flags.addBool("dev", false, "Dev mode (disable QC enforcement and PBS requirement)");

    if (auto exitCode = flags.parseCommandLine(argc, argv))
        return *exitCode;
    const std::string command = flags.positional().empty() ? "start" : flags.positional()[0];
    if (command != "start")
        fatal("unknown command " + quote(command) + " (only 'start' supported)");

    const std::string launcherDir = selfDir(argv[0]);
    const auto genesis = chooseGenesis(flags.getString("genesis"), launcherDir);
    if (genesis)
        ::setenv("ORVEX_GENESIS", genesis->c_str(), 1);

    const std::string cometHome = flags.getString("home") + "/cometbft";
    std::error_code ec;
    fs::create_directories(cometHome, ec);
    if (!ec)
        fs::permissions(cometHome, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec)
        fatal("mkdir -p " + cometHome + ": " + ec.message());

    // SIGINT/SIGTERM and SIGCHLD are waited for, never delivered asynchronously; children
    // unblock them. SIGCHLD may have been inherited as ignored, which would reap the children
    // behind the launcher's back.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGCHLD);
    ::signal(SIGCHLD, SIG_DFL);
    ::pthread_sigmask(SIG_BLOCK, &waited, nullptr);

    const std::string cometbft = flags.getString("cometbft");
    if (!exists(cometHome + "/config/genesis.json")) {
        logLine("cometbft home not initialized at " + cometHome + "; running 'cometbft init'");
        if (auto initErr = runInit(cometbft, cometHome); !initErr.empty())
            logLine("warning: failed to init cometbft home: " + initErr);
    }

    if (flags.getBool("dev")) {
        ::setenv("ORVEX_QC_ENFORCE", "false", 1);
        ::setenv("ORVEX_PBS_REQUIRED", "false", 1);
        ::setenv("ORVEX_ALLOW_BUILDER_FALLBACK", "true", 1);
        logLine("dev: ORVEX_QC_ENFORCE=false, ORVEX_PBS_REQUIRED=false, ORVEX_ALLOW_BUILDER_FALLBACK=true");
    }

    const std::string laddr = flags.getString("abci.laddr");
    std::vector<std::string> abciArgs = {"-abci.laddr", laddr, "-abci.transport", "socket",
                                         "-http.addr", flags.getString("abci.http")};
    if (genesis) {
        abciArgs.push_back("-genesis");
        abciArgs.push_back(*genesis);
    }
    const LogFilter& filter = settings.logFilter;
    Child abci("abci", abciProgram(launcherDir), std::move(abciArgs));
    Child comet("cometbft", cometbft, {"start", "--home", cometHome, "--proxy_app", laddr});

    for (Child* c : {&abci, &comet}) {
        if (auto st = c->start(filter); !st) {
            // Do not leave an already started orvex-abci behind holding the ABCI port.
            if (c == &comet) {
                abci.signal(SIGTERM);
                abci.wait();
            }
            fatal("failed to start " + c->name() + ": " + st.error().message);
        }
        logLine("started " + c->name() + " pid=" + std::to_string(c->pid()));
        if (c == &abci)
            std::this_thread::sleep_for(kAbciHeadStart);
    }

    // A child that ends on its own takes the node down with it: the other one is stopped and the
    // launcher fails, so that a supervisor restarts the whole node instead of watching a live
    // launcher over a dead chain.
    Child* ended = nullptr;
    int sig = 0;
    while (ended == nullptr) {
        if (::sigwait(&waited, &sig) != 0)
            continue;
        if (sig != SIGCHLD)
            break;
        for (Child* c : {&abci, &comet}) {
            if (c->exited()) {
                ended = c;
                break;
            }
        }
    }
    if (ended != nullptr) {
        const Child& other = ended == &abci ? comet : abci;
        logLine(ended->name() + " exited unexpectedly (" + ended->exitDescription() +
                "); stopping " + other.name());
    } else {
        logLine("signal " + signalName(sig) + " received, shutting down...");
    }
    stopChildren(abci, comet);
    return ended != nullptr ? 1 : 0;
}

}  // namespace orvex::launcher
