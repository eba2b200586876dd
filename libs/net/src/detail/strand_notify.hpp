#pragma once
// A condition for coroutines: `wait` parks until the next `notify_all`. Notified on the endpoint's
// strand; waited on there or, past a generation read on the strand, from any executor.
// Built on the base library's parked handlers rather than timers, which cost a system call each.

#include "tarvo/base/async/waiters.hpp"

#include <cstdint>
#include <mutex>

namespace tarvo::net::detail {

class StrandNotify {
 public:
  // Throws operation_aborted when the waiting operation is cancelled, like any Asio wait.
  base::Task<void> wait() { return wait_since(generation()); }

  // Parks until a notification after the one that made `generation()` return `seen`; at once
  // when one came meanwhile.
  base::Task<void> wait_since(std::uint64_t seen) {
    return waiters_.park(nullptr, mutex_, [this, seen] { return generation_ != seen; });
  }

  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  void notify_all() {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (!waiters_.empty()) waiters_.wake_all();
  }

 private:
  std::mutex mutex_;  // taken by a waiter off the strand, and by notifications on it
  std::uint64_t generation_ = 0;
  base::detail::Waiters waiters_;
};

}  // namespace tarvo::net::detail
