#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "orvex/common/result.hpp"
#include "orvex/launcher/log_filter.hpp"

namespace orvex::launcher {

/// Path of `program`: itself when it contains a slash, else the first executable match on PATH.
Result<std::string> lookPath(const std::string& program);

/// A child process whose standard output and error are copied, line by line, into the log as
/// "[name] line", minus the lines the filter drops.
class Child {
public:
    Child(std::string name, std::string program, std::vector<std::string> args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Starts the process (inheriting the environment) and its two copying threads.
    Status start(const LogFilter& filter);
    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    /// Sends `sig` unless the process has been reaped (its pid may belong to another by then);
    /// errors are ignored.
    void signal(int sig) const;
    /// Reaps the process if it has exited, without waiting; true when it has (or never started).
    bool exited();
    /// Waits at most `limit` for the process to exit; true when it has (or never started).
    bool waitExit(std::chrono::milliseconds limit);
    /// Waits for the process to exit and its output to drain.
    void wait();
    /// How the reaped process ended: "exit status N" or "killed by signal NAME".
    std::string exitDescription() const;

private:
    std::string name_;
    std::string program_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int waitStatus_ = 0;  // as waitpid reports it, once reaped
    std::vector<std::thread> copiers_;
};

/// Copies lines from `fd` into the log with the child's prefix until end of stream.
void pipeWithPrefix(int fd, const std::string& name, const LogFilter& filter);

}  // namespace orvex::launcher
