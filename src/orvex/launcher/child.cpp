#include "orvex/launcher/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvex/common/log.hpp"

extern char** environ;

namespace orvex::launcher {
namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/// "exit status N" or "killed by signal NAME" for a status as waitpid reports it.
std::string describeWaitStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        return "killed by signal " +
               (abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig));
    }
    return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

}  // namespace

Result<std::string> lookPath(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program))
            return program;
        return fail("fork/exec " + program + ": no such file or directory");
    }
    const char* pathEnv = std::getenv("PATH");
    std::string_view path = pathEnv ? pathEnv : "";
    while (true) {
        auto colon = path.find(':');
        std::string dir(path.substr(0, colon));
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + program;
        if (isExecutableFile(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        path.remove_prefix(colon + 1);
    }
    return fail("exec: \"" + program + "\": executable file not found in $PATH");
}

void pipeWithPrefix(int fd, const std::string& name, const LogFilter& filter) {
    FILE* in = ::fdopen(fd, "r");
    if (in == nullptr) {
        ::close(fd);
        return;
    }
    char* buf = nullptr;
    std::size_t cap = 0;
    while (true) {
        errno = 0;
        ssize_t n = ::getline(&buf, &cap, in);
        if (n < 0) {
            if (std::ferror(in) && errno != 0)
                logLine("[" + name + "] read error: " + std::strerror(errno));
            break;
        }
        std::string_view line(buf, static_cast<std::size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (trimSpace(line).empty() || filter.drop(name, line))
            continue;
        std::string out;
        out.reserve(line.size() + name.size() + 3);
        out.append("[").append(name).append("] ").append(line);
        logLine(out);
    }
    std::free(buf);
    std::fclose(in);
}

Child::Child(std::string name, std::string program, std::vector<std::string> args)
    : name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}

Child::~Child() {
    for (auto& t : copiers_)
        if (t.joinable())
            t.join();
}

Status Child::start(const LogFilter& filter) {
    auto path = lookPath(program_);
    if (!path)
        return fail(path.error());
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    // Reports a failed exec (its errno) to the parent; closes by itself when exec succeeds.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            ::close(fd);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }

    // Everything the child needs is made before the fork: after it, in a threaded process, the
    // child may only make async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (auto& a : args_)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    sigset_t empty;
    sigemptyset(&empty);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A launcher killed outright (SIGKILL, the OOM killer) must not leave its children
        // running: they would hold the node's ports and data, and a restart would fail. They get
        // the SIGTERM an orderly stop sends. The signal follows the thread that forked, which is
        // the launcher's main thread for its whole life.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);  // the launcher died before the line above took effect
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        // The launcher blocks SIGINT/SIGTERM to wait for them; the children get the default mask.
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(path->c_str(), argv.data(), environ);
        const int err = errno;
        [[maybe_unused]] auto n = ::write(execPipe[1], &err, sizeof err);
        ::_exit(127);
    }
    const int forkErr = errno;
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    int rc = pid < 0 ? forkErr : 0;
    if (pid > 0) {
        int err = 0;
        ssize_t n;
        while ((n = ::read(execPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof err)) {
            rc = err;
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ::close(execPipe[0]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        pid_ = -1;
        return fail("fork/exec " + *path + ": " + std::strerror(rc));
    }
    pid_ = pid;
    copiers_.emplace_back(pipeWithPrefix, outPipe[0], name_, std::cref(filter));
    copiers_.emplace_back(pipeWithPrefix, errPipe[0], name_, std::cref(filter));
    return ok();
}

void Child::signal(int sig) const {
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

bool Child::exited() {
    if (pid_ <= 0 || reaped_)
        return true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0)
        return false;
    reaped_ = true;
    if (r == pid_)
        waitStatus_ = status;
    return true;
}

bool Child::waitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void Child::wait() {
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (r == pid_)
            waitStatus_ = status;
    }
    for (auto& t : copiers_)
        if (t.joinable())
            t.join();
    copiers_.clear();
}

std::string Child::exitDescription() const {
    return describeWaitStatus(waitStatus_);
}

}  // namespace orvex::launcher
