#pragma once
// The datagrams waiting for one client, shared fairly between the sources that send to it (an
// address, or an IPv6 /56: keys cost nothing, so a source that sends with many keys is still one
// sender), and between the keys within each source. Each key has a lane of packed messages; the
// writer takes one message from each source in turn, and within a source from each of its lanes in
// turn, so a sender's datagrams wait behind at most one message of each other source's, however
// many keys those use. While several send, no source may hold more than an equal share of the
// queue, and no key more than an equal share of its source's: one that sends faster than the
// client reads loses its own datagrams, not the others'. The queue then holds at most about twice
// its size (a flood's bytes drain while the others take their shares).
// Every queued byte, and the message being written until it is written, also counts against the
// relay's budget for all queues together. Nothing is kept for reuse: an idle client's queue holds
// no buffer. Pushes come from any thread; one writer takes the messages.

#include "client_source.hpp"
#include "tarvo/net/relay/wire.hpp"

#include "tarvo/base/async/wake_signal.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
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
  std::size_t max() const { return max_; }
  // Notified by the first refused take since the last `noticed`: the budget has to be shared out.
  const base::WakeSignal& ran_full() const { return ran_full_; }
  void noticed() { full_noticed_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t max_;
  std::atomic<bool> full_noticed_{false};
  base::WakeSignal ran_full_;
};

class FairQueue {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  FairQueue(std::size_t max_bytes, QueueBudget& budget) : max_bytes_(max_bytes), budget_(budget) {}
  ~FairQueue() { clear(); }
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues one datagram from `from` at `source`; false, and the datagram dropped, when the queue
  // is closed, the datagram is empty or too large, or the sender's share, the queue's limit or the
  // relay's budget is used up.
  bool push(const Source& source, const RawId& from, std::span<const std::uint8_t> data);
  // The next lane's oldest message (whose records all come from one sender); false when nothing
  // waits. It counts as queued until `written`.
  bool take_message(net::relay::Bytes& out);
  void written();
  // Drops what is queued; with `closed`, every later push is refused too.
  void clear(bool closed = false);
  // Drops the oldest messages of the fullest senders until the queue holds at most `keep` bytes,
  // or only the message being written; gives how many bytes went.
  std::size_t trim(std::size_t keep);
  // Holds the queue to `bytes` beside its own size, until lifted with kUnlimited.
  void limit(std::size_t bytes);

  // Queued bytes, the message being written among them.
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
  struct Group {
    Source source;
    std::list<Lane> lanes;  // keys with datagrams waiting; the front one's turn is next
    std::unordered_map<RawId, std::list<Lane>::iterator, RawIdHash> by_sender;
    std::size_t bytes = 0;
  };
  // Takes the lane's oldest message out of the queue's count; the lane, and its group, go once
  // empty. Gives the group's next turn to its next lane.
  net::relay::Bytes pop_oldest(std::list<Group>::iterator group, std::list<Lane>::iterator lane);

  mutable std::mutex mutex_;
  std::list<Group> groups_;  // sources with datagrams waiting; the front one's turn is next
  std::unordered_map<Source, std::list<Group>::iterator> by_source_;
  std::size_t bytes_ = 0;    // queued, `writing_` among them
  std::size_t writing_ = 0;  // of the message taken and not yet written
  std::size_t max_bytes_;
  std::size_t limit_ = kUnlimited;
  QueueBudget& budget_;
  bool closed_ = false;
  base::WakeSignal ready_;
};

}  // namespace tarvo::relay
