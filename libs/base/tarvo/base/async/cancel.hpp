#pragma once
// A cancellation token shared by copies: once cancelled it stays cancelled and wakes every waiter.

#include "tarvo/base/async/waiters.hpp"

namespace tarvo::base {

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<State>()) {}

  void cancel() const {
    std::lock_guard lock(s_->mutex);
    s_->cancelled = true;
    s_->waiters.wake_all();
  }

  bool is_cancelled() const {
    std::lock_guard lock(s_->mutex);
    return s_->cancelled;
  }

  // Completes once the token is cancelled.
  Task<void> cancelled() const {
    auto s = s_;
    co_await s->waiters.park(s, s->mutex, [&] { return s->cancelled; });
  }

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    detail::Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarvo::base
