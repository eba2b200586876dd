#pragma once
// A condition for coroutines on the endpoint's strand: `wait` parks until the next `notify_all`.
// Built on the base library's parked handlers rather than timers, which cost a system call each.

#include "tarvo/base/async/waiters.hpp"

#include <cstdint>
#include <mutex>

namespace tarvo::net::detail {

class StrandNotify {
 public:
  // Throws operation_aborted when the waiting operation is cancelled, like any Asio wait.
  base::Task<void> wait() {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = generation_;
    }
    co_await waiters_.park(nullptr, mutex_, [this, seen] { return generation_ != seen; });
  }

  void notify_all() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) return;
    ++generation_;
    waiters_.wake_all();
  }

 private:
  std::mutex mutex_;  // never contended: everything runs on one strand
  std::uint64_t generation_ = 0;
  base::detail::Waiters waiters_;
};

}  // namespace tarvo::net::detail
