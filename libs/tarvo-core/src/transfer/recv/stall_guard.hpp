#pragma once
// A receive half that notes every read that brought bytes, and the watch that gives up a stream
// on which nothing arrived for a while: a stalled sender holds no handler for longer than that.

#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

namespace tarvo::core {

template <typename Inner>
class CountingRecv {
 public:
  CountingRecv(Inner& inner, std::atomic<std::uint64_t>& reads) : inner_(inner), reads_(reads) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) {
    auto reading = inner_.read_some(b);
    auto got = co_await std::move(reading);
    reads_.fetch_add(1, std::memory_order_relaxed);
    co_return got;
  }
  base::Task<base::Result<void>> read_exact(std::span<std::uint8_t> b) {
    auto reading = inner_.read_exact(b);
    auto got = co_await std::move(reading);
    reads_.fetch_add(1, std::memory_order_relaxed);
    co_return got;
  }

 private:
  Inner& inner_;
  std::atomic<std::uint64_t>& reads_;
};

// Ends with an error once a whole `stall` passed without a read completing. Raced against the
// file's handler, it is stopped at the end of nearly every file: its wait takes that stop as a
// value and ends quietly, where a plain sleep would throw the cancellation through every frame.
inline base::Task<base::Error> watch_for_stall(const std::atomic<std::uint64_t>& reads,
                                               base::Clock::duration stall) {
  base::asio::steady_timer timer(co_await base::asio::this_coro::executor);
  auto seen = reads.load(std::memory_order_relaxed);
  for (;;) {
    timer.expires_after(stall);
    auto waited = co_await timer.async_wait(base::asio::as_tuple(base::asio::use_awaitable));
    if (std::get<0>(waited)) co_return base::Error("stall watch stopped");
    auto now = reads.load(std::memory_order_relaxed);
    if (now == seen)
      co_return base::Error::msg("nothing arrived on the file stream for {} ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
    seen = now;
  }
}

}  // namespace tarvo::core
