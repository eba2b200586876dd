#include "tarvo/core/transfer/state/speed_sampler.hpp"

#include <limits>

namespace tarvo::core {

namespace {

constexpr auto kMinInterval = std::chrono::milliseconds(250);

// Truncates towards zero and saturates at the largest u64.
std::uint64_t to_rate(double bytes_per_second) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (!(bytes_per_second > 0)) return 0;
  if (bytes_per_second >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes_per_second);
}

}  // namespace

std::uint64_t SpeedSampler::sample(std::uint64_t bytes_done, Clock::time_point now) {
  auto elapsed = now - last_time_;
  if (elapsed < kMinInterval) return speed_;
  // bytes_done shrinks when a file is sent again; that is no negative speed.
  std::uint64_t delta = bytes_done > last_bytes_ ? bytes_done - last_bytes_ : 0;
  double seconds = std::chrono::duration<double>(elapsed).count();
  std::uint64_t rate = to_rate(static_cast<double>(delta) / seconds);
  if (speed_ == 0) {
    speed_ = rate;
  } else {
    // Wide enough that 6 × speed cannot overflow; the blend itself never exceeds a u64.
    __extension__ using Wide = unsigned __int128;
    speed_ = static_cast<std::uint64_t>((Wide{6} * speed_ + Wide{4} * rate) / 10);
  }
  last_bytes_ = bytes_done;
  last_time_ = now;
  return speed_;
}

}  // namespace tarvo::core
