#pragma once
// The datagrams waiting for one client, shared fairly between the clients that send to it. Each
// sender has a lane of packed messages, and the writer takes one message from each lane in turn,
// so a sender's datagrams wait behind at most one message of each other sender's, however much
// those send. While several send, none may hold more than an equal share of the queue: one that
// sends faster than the client reads loses its own datagrams, not the others'. The queue then
// holds at most twice its size (a flood's bytes drain while the others take their shares).
// Every queued byte also counts against the relay's budget for all queues together. Nothing is
// kept for reuse: an idle client's queue holds no buffer. Pushes come from any thread; one writer
// takes the messages.

#include "tarvo/net/relay/wire.hpp"

#include "tarvo/base/async/wake_signal.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <span>
#include <unordered_map>

namespace tarvo::relay {

using net::relay::RawId;

struct RawIdHash {
  // Endpoint ids are public keys: their bytes are already evenly spread.
  std::size_t operator()(const RawId& id) const noexcept;
};

// The bytes all queues of the relay hold together, against its total.
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t max_bytes) : max_(max_bytes) {}
  // False, and nothing taken, when `n` more would pass the total.
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t max_;
};

class FairQueue {
 public:
  FairQueue(std::size_t max_bytes, QueueBudget& budget) : max_bytes_(max_bytes), budget_(budget) {}
  ~FairQueue() { clear(); }
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues one datagram from `from`; false, and the datagram dropped, when the queue is closed,
  // the datagram is empty or too large, or its sender's share or the relay's budget is used up.
  bool push(const RawId& from, std::span<const std::uint8_t> data);
  // The next lane's oldest message (whose records all come from one sender); false when nothing
  // waits.
  bool take_message(net::relay::Bytes& out);
  // Drops what is queued; with `closed`, every later push is refused too.
  void clear(bool closed = false);

  std::size_t bytes() const;
  // Notified by every push (and by `wake`): the writer waits on it when the queue is empty.
  const base::WakeSignal& ready() const { return ready_; }
  void wake() const { ready_.notify(); }

 private:
  struct Lane {
    RawId from;
    std::deque<net::relay::Bytes> messages;  // each starts with the datagrams type byte
    std::size_t bytes = 0;
  };

  mutable std::mutex mutex_;
  std::list<Lane> lanes_;  // senders with datagrams waiting; the front one's turn is next
  std::unordered_map<RawId, std::list<Lane>::iterator, RawIdHash> by_sender_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
  QueueBudget& budget_;
  bool closed_ = false;
  base::WakeSignal ready_;
};

}  // namespace tarvo::relay
