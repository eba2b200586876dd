#pragma once
// A receive half that notes every read that brought bytes, and the watch that gives up a stream
// on which nothing arrived for a while: a stalled sender holds no handler for longer than that.

#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"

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

// Ends with an error once a whole `stall` passed without a read completing.
inline base::Task<base::Error> watch_for_stall(const std::atomic<std::uint64_t>& reads,
                                               base::Clock::duration stall) {
  auto seen = reads.load(std::memory_order_relaxed);
  for (;;) {
    co_await base::sleep(stall);
    auto now = reads.load(std::memory_order_relaxed);
    if (now == seen)
      co_return base::Error::msg("nothing arrived on the file stream for {} ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
    seen = now;
  }
}

}  // namespace tarvo::core
