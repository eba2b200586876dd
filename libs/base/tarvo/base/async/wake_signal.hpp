#pragma once
// A wake-up signal that stores at most one permit: a notify with nobody waiting is kept for the next
// wait; several notifies before it still make one permit.

#include "tarvo/base/async/waiters.hpp"

namespace tarvo::base {

class WakeSignal {
 public:
  WakeSignal() : s_(std::make_shared<State>()) {}

  void notify() const {
    std::lock_guard lock(s_->mutex);
    s_->permit = true;
    s_->waiters.wake_all();
  }

  // Completes when a permit is there, and takes it.
  Task<void> notified() const {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->permit) {
          s->permit = false;
          co_return;
        }
      }
      co_await s->waiters.park(s, s->mutex, [&] { return s->permit; });
    }
  }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    detail::Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarvo::base
