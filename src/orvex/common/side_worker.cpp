#include "orvex/common/side_worker.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace orvex {

namespace {

class SideWorker {
public:
    SideWorker() : thread_([this] { loop(); }) { thread_.detach(); }
    SideWorker(const SideWorker&) = delete;
    SideWorker& operator=(const SideWorker&) = delete;

    /// Takes the worker for one piece of work; false when another caller holds it.
    bool tryAcquire() { return !busy_.exchange(true, std::memory_order_acquire); }

    void start(const std::function<void()>* task) {
        {
            std::lock_guard lock(mu_);
            task_ = task;
            done_ = false;
        }
        cv_.notify_all();
    }

    /// Waits for the piece given to `start` to end, then lets the next caller in; rethrows what the
    /// piece threw.
    void finish() {
        std::exception_ptr failure;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return done_; });
            failure = std::exchange(failure_, nullptr);
        }
        busy_.store(false, std::memory_order_release);
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return task_ != nullptr; });
            const std::function<void()>* task = task_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*task)();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            task_ = nullptr;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    const std::function<void()>* task_ = nullptr;
    std::exception_ptr failure_;
    bool done_ = true;
    std::atomic<bool> busy_{false};
    std::thread thread_;
};

bool haveSecondCore() {
    static const bool two = std::thread::hardware_concurrency() >= 2;
    return two;
}

SideWorker& sideWorker() {
    // Never destroyed: a block path still running while the process exits must not find the
    // thread joined under it.
    static SideWorker* w = new SideWorker;
    return *w;
}

}  // namespace

void runBeside(const std::function<void()>& beside, const std::function<void()>& here,
               bool parallel) {
    if (!parallel || !haveSecondCore() || !sideWorker().tryAcquire()) {
        beside();
        here();
        return;
    }
    SideWorker& w = sideWorker();
    w.start(&beside);
    try {
        here();
    } catch (...) {
        // `beside` may refer to what the unwinding releases: it must end first.
        try {
            w.finish();
        } catch (...) {
        }
        throw;
    }
    w.finish();
}

}  // namespace orvex
