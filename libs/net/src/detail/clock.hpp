/*
 * Converts between steady_clock and ngtcp2 timestamps. now_ts turns the steady_clock reading into
 * a nanosecond count, and to_time_point turns such a count back into a steady_clock time point on
 * the same epoch, so the two round-trip.
 */
#pragma once
// ngtcp2 counts time in nanoseconds of the monotonic clock.

#include <ngtcp2/ngtcp2.h>

#include <chrono>

namespace tarvo::net::detail {

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

}  // namespace tarvo::net::detail
