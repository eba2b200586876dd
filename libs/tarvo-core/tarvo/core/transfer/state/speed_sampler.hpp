#pragma once
// A transfer's smoothed speed: a raw rate measured over at least 250 ms, blended 6:4 with the speed
// before it.

#include <chrono>
#include <cstdint>

namespace tarvo::core {

class SpeedSampler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SpeedSampler(Clock::time_point start) : last_time_(start) {}

  // Takes a sample when at least 250 ms have passed since the last one; returns the current
  // speed in bytes per second either way.
  std::uint64_t sample(std::uint64_t bytes_done, Clock::time_point now);

  std::uint64_t speed() const { return speed_; }
  // Nothing moves for now: the speed is 0 at once rather than after the smoothing runs down, and
  // the next rate is measured from here.
  void clear(std::uint64_t bytes_done, Clock::time_point now) {
    speed_ = 0;
    last_bytes_ = bytes_done;
    last_time_ = now;
  }

 private:
  Clock::time_point last_time_;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t speed_ = 0;
};

}  // namespace tarvo::core
