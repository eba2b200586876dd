#pragma once
// A value that watchers follow: its current state, a notice for every change, and closure. Shared
// by the own address and a connection's paths.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/waiters.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace tarvo::net::detail {

template <typename T>
class Watched {
 public:
  // Stores the value; wakes the watchers only when it differs from the one they saw.
  void set(T v) {
    std::lock_guard lock(mutex_);
    if (closed_ || (version_ > 0 && v == value_)) return;
    value_ = std::move(v);
    ++version_;
    waiters_.wake_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.wake_all();
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Waits for a change after `seen` (which it moves on); false once closed with no change unseen.
  static base::Task<bool> updated(std::shared_ptr<Watched> s, std::uint64_t& seen) {
    for (;;) {
      {
        std::lock_guard lock(s->mutex_);
        if (s->version_ != seen) {
          seen = s->version_;
          co_return true;
        }
        if (s->closed_) co_return false;
      }
      co_await s->waiters_.park(s, s->mutex_, [&] { return s->version_ != seen || s->closed_; });
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  std::uint64_t version_ = 0;  // bumped on every change
  bool closed_ = false;
  base::detail::Waiters waiters_;
};

}  // namespace tarvo::net::detail
