/*
 * Lets tasks hold a lock across waits. lock() sets the flag under a thread mutex, or parks the
 * task until release() clears it. The Guard it returns releases once, on unlock() or destruction,
 * and keeps a raw pointer, so the AsyncMutex must outlive every Guard.
 */
#pragma once
// A mutex that tasks may hold across waits: locking suspends the task instead of the thread.

#include "tarvo/base/async/waiters.hpp"

namespace tarvo::base {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}

  Task<Guard> lock() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard l(s->mutex);
        if (!s->locked) {
          s->locked = true;
          co_return Guard(this);
        }
      }
      // Release wakes every waiter, and each loops back to contend for the flag. The ready check
      // runs under the same mutex, so it catches a release that lands before the task parks.
      co_await s->waiters.park(s, s->mutex, [&] { return !s->locked; });
    }
  }

 private:
  void release() {
    std::lock_guard l(s_->mutex);
    s_->locked = false;
    s_->waiters.wake_all();
  }

  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarvo::base
