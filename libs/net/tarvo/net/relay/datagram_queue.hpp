#pragma once
// The bounded queue in front of one relay websocket: datagram records packed into whole datagrams
// messages as they are pushed, counted in bytes, so that a full queue drops instead of growing.
// Pushes come from any thread; one writer takes the messages.

#include "tarvo/net/relay/wire.hpp"

#include "tarvo/base/async/wake_signal.hpp"
#include "tarvo/base/async/waiters.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

namespace tarvo::net::relay {

enum class PushAll { queued, full, refused };

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Queues one datagram for (or from) `peer`; false, and the datagram dropped, when the queue is
  // full, closed, or the datagram is empty or too large.
  bool push(const RawId& peer, std::span<const std::uint8_t> data);

  // Queues every datagram for `peer`, or none: refused when the queue is closed or a datagram is
  // empty or too large, full when they do not all fit (an empty queue takes any batch).
  PushAll push_all(const RawId& peer, std::span<const std::span<const std::uint8_t>> data);

  // Swaps the oldest packed message into `out` (whose old buffer is kept for reuse); false when
  // nothing is queued.
  bool take_message(Bytes& out);

  // Drops what is queued; with `closed`, every later push is refused too.
  void clear(bool closed = false);
  void reopen();

  std::size_t bytes() const;
  // Notified by every push (and by `wake`): the writer waits on it when the queue is empty.
  const base::WakeSignal& ready() const { return ready_; }
  void wake() const { ready_.notify(); }

  // Completes once the writer has taken the queue down to half its bound, or it is cleared.
  // `keep` holds the queue's owner until then.
  base::Task<void> room(std::shared_ptr<void> keep);

 private:
  bool fits(std::size_t size) const { return bytes_ == 0 || bytes_ + size <= max_bytes_; }
  void append(const RawId& peer, std::span<const std::uint8_t> data);

  mutable std::mutex mutex_;
  std::deque<Bytes> messages_;  // each starts with the datagrams type byte
  Bytes spare_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
  bool closed_ = false;
  base::WakeSignal ready_;
  base::detail::Waiters room_waiters_;
};

}  // namespace tarvo::net::relay
