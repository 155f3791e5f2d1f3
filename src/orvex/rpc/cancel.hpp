#pragma once

#include <atomic>
#include <memory>

namespace orvex::rpc {

/// Read side of a cancellation signal shared between the server and the work it runs (the
/// request's context): cheap to copy, safe to poll from any thread. A default token never
/// fires.
class CancelToken {
  public:
    CancelToken() = default;
    bool cancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }
    /// False for a default token, which can never fire.
    bool canCancel() const { return flag_ != nullptr; }

  private:
    friend class CancelSource;
    explicit CancelToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

/// Write side: fires every token handed out so far (and later ones).
class CancelSource {
  public:
    CancelSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    CancelToken token() const { return CancelToken(flag_); }
    void cancel() { flag_->store(true, std::memory_order_release); }
    bool cancelled() const { return flag_->load(std::memory_order_acquire); }
    /// The flag itself, for code that polls it without a token (the interpreter).
    const std::atomic<bool>& flag() const { return *flag_; }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace orvex::rpc
