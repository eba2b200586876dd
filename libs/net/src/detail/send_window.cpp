/*
 * Keeps one count of unacknowledged bytes against a fixed limit: take_some and take_all add to it,
 * while acked and release subtract from it.
 */
#include "detail/send_window.hpp"

namespace tarvo::net::detail {

std::size_t SendWindow::take_some(std::size_t wanted) {
  if (unacked_ >= limit_) return 0;
  // Example: limit 100 and 70 unacknowledged, so a wish for 50 bytes gets 30.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit_ - unacked_));
  unacked_ += n;
  return n;
}

bool SendWindow::take_all(std::size_t n) {
  if (unacked_ + n > limit_) return false;
  unacked_ += n;
  return true;
}

bool SendWindow::acked(const StreamState& s, std::uint64_t n) {
  // After release, a stream's bytes are already out of the count, so later acknowledgements are
  // ignored rather than subtracted twice.
  if (n == 0 || s.window_released) return false;
  unacked_ -= n;
  return true;
}

bool SendWindow::release(StreamState& s) {
  if (s.window_released) return false;
  s.window_released = true;
  const std::uint64_t n = s.send.unacked();
  unacked_ -= n;
  return n > 0;
}

}  // namespace tarvo::net::detail
