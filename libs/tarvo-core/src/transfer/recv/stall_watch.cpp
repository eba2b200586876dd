/*
 * Keeps a registry of one connection's watched file streams and checks them on a timer. Each
 * `Watched` adds itself on construction and removes itself on destruction. `run` calls `look`
 * every `stall`, and `look` stops any stream whose read count did not move since the previous
 * look.
 */
#include "transfer/recv/stall_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>

namespace tarvo::core {

StallWatch::Watched::Watched(StallWatch& watch, net::RecvStream& stream) : watch_(watch), stream_(stream) {
  std::lock_guard lock(watch_.mutex_);
  watch_.streams_.push_back(this);
}

// Order does not matter, so the entry is swapped with the last and popped.
StallWatch::Watched::~Watched() {
  std::lock_guard lock(watch_.mutex_);
  auto& all = watch_.streams_;
  auto at = std::find(all.begin(), all.end(), this);
  *at = all.back();
  all.pop_back();
}

base::Task<base::Result<void>> StallWatch::run(std::shared_ptr<StallWatch> watch) {
  base::asio::steady_timer timer(co_await base::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(watch->stall_);
    // Stopped with the connection's tasks: the wait takes that as a value and ends quietly.
    auto waited = co_await timer.async_wait(base::asio::as_tuple(base::asio::use_awaitable));
    // A cancelled wait ends the loop with success rather than an error.
    if (std::get<0>(waited)) co_return base::Ok{};
    watch->look();
  }
}

void StallWatch::look() {
  std::lock_guard lock(mutex_);
  for (auto* w : streams_) {
    const auto reads = w->reads_.load(std::memory_order_relaxed);
    // The first look only records a baseline, and a stream already stopped is not stopped again.
    if (w->looked_ && reads == w->seen_ && !w->stalled()) {
      w->stalled_.store(true, std::memory_order_relaxed);
      w->stream_.stop(0);
    }
    w->looked_ = true;
    w->seen_ = reads;
  }
}

base::Error StallWatch::stall_error() const {
  return base::Error::msg("nothing arrived on the file stream for {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(stall_).count());
}

}  // namespace tarvo::core
