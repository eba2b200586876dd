#pragma once

#include "tarvo/base/async/task.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tarvo::base {

using Clock = std::chrono::steady_clock;

inline Task<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ticks at once, then every period; a tick that comes late does not shift the ones after it.
class Interval {
 public:
  Interval(const Executor& ex, Clock::duration period)
      : timer_(ex), period_(period), next_(Clock::now()) {}

  Task<void> tick() {
    timer_.expires_at(next_);
    next_ += period_;
    if (Clock::now() < timer_.expiry()) co_await timer_.async_wait(asio::use_awaitable);
  }

  Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tarvo::base
