#pragma once

// The bounded hand-over between block finalization (and the other producers) and the one
// persistence task: offers never wait, so a producer may hold the application lock.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace orvex::app {

template <typename T>
class PersistQueue {
  public:
    explicit PersistQueue(std::size_t capacity) : capacity_(capacity) {}

    /// False (and `item` untouched) when the queue is full or closed.
    bool tryPush(T& item) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || items_.size() >= capacity_)
                return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_all();
        return true;
    }

    /// The next item, waiting for one; nullopt once closed and drained. The item counts as in
    /// work until done() is called.
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        ++busy_;
        return item;
    }

    void done() {
        {
            std::lock_guard lock(mu_);
            --busy_;
        }
        cv_.notify_all();
    }

    /// Lets pop() drain what is queued and then answer nullopt.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    /// Waits until nothing is queued or in work.
    void waitIdle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return items_.empty() && busy_ == 0; });
    }

    std::size_t size() {
        std::lock_guard lock(mu_);
        return items_.size();
    }

  private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    std::size_t busy_ = 0;
    bool closed_ = false;
};

}  // namespace orvex::app
