#pragma once
// What a connection may still write to its streams: the bytes written that the peer has not
// acknowledged yet, against the transport's `send_window`. A write waits while the window is full.
// Bytes that will never be acknowledged (of a stream the peer stopped, or one ngtcp2 closed) leave
// it at once, and only once. Runs on the endpoint's strand.

#include "detail/stream_state.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarvo::net::detail {

class SendWindow {
 public:
  explicit SendWindow(std::uint64_t limit) : limit_(std::max<std::uint64_t>(limit, 1)) {}

  // Whether `n` bytes could ever be taken whole.
  bool fits(std::size_t n) const { return n <= limit_; }
  // Of `wanted` bytes, the number that may be written now (none while the window is full); they
  // count as unacknowledged.
  std::size_t take_some(std::size_t wanted);
  // Takes all `n` bytes if they fit now; false otherwise.
  bool take_all(std::size_t n);
  // The peer acknowledged `n` more bytes of `s`; true when that made room.
  bool acked(const StreamState& s, std::uint64_t n);
  // Nothing more of `s` will be acknowledged: its unacknowledged bytes leave the window; true when
  // that made room.
  bool release(StreamState& s);

  std::uint64_t unacked() const { return unacked_; }

 private:
  std::uint64_t limit_;
  std::uint64_t unacked_ = 0;
};

}  // namespace tarvo::net::detail
