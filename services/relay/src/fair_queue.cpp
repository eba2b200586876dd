/*
 * Holds one client's datagrams as lanes of packed messages, one lane per key, grouped by source;
 * both lists rotate, so each take serves the front group's front lane. push checks the sender's
 * share, then takes from the shared QueueBudget, then appends a record to the lane's last message.
 * take_message hands one whole message to the single writer; it stays counted in bytes_ and the
 * budget until written or the next take_message.
 */
#include "fair_queue.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tarvo::relay {

namespace wire = net::relay;

namespace {

// A lane's first message starts this small, as most senders have a few datagrams at a time; one
// whose messages already wait gets whole ones at once.
constexpr std::size_t kFirstMessage = 8 * 1024;

}  // namespace

// Takes the id's first sizeof(size_t) bytes as the hash; memcpy reads them whatever the id's
// alignment.
std::size_t RawIdHash::operator()(const RawId& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.data(), sizeof(h));
  return h;
}

bool QueueBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `used`, so the cap is checked again against what
  // other threads took meanwhile.
  do {
    if (used + n > max_) {
      // The plain load skips the write once the flag is set; only the take that flips it notifies,
      // until `noticed` clears it.
      if (!full_noticed_.load(std::memory_order_relaxed) &&
          !full_noticed_.exchange(true, std::memory_order_relaxed))
        ran_full_.notify();
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool FairQueue::push(const Source& source, const RawId& from, std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > wire::kMaxDatagram) return false;
  const std::size_t size = wire::kRecordHeader + data.size();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A limit set under pressure can be below the queue's own size, and then the shares divide the
    // limit instead.
    const std::size_t max = std::min(max_bytes_, limit_);
    if (limit_ != kUnlimited && bytes_ + size > limit_) return false;
    auto at_source = by_source_.find(source);
    Group* group = at_source == by_source_.end() ? nullptr : &*at_source->second;
    Lane* lane = nullptr;
    if (group)
      if (auto at_sender = group->by_sender.find(from); at_sender != group->by_sender.end())
        lane = &*at_sender->second;
    // A sender's share: an equal part of its source's, which is an equal part of the queue. What
    // others hold beyond their shares (taken while fewer sent) does not count against it.
    const std::size_t group_share = max / (groups_.size() + (group ? 0 : 1));
    // Example: with max 1 MiB and three sources queued, a fourth source's first datagram may take
    // up to 256 KiB; a second key in a source with one lane divides that source's share by two.
    const std::size_t lane_share =
        group_share / ((group ? group->lanes.size() : 0) + (lane ? 0 : 1));
    // The share is checked before the budget, so a datagram refused by its share takes nothing
    // from the budget.
    if ((lane ? lane->bytes : 0) + size > lane_share || !budget_.take(size)) return false;
    if (!group) {
      groups_.push_back(Group{source, {}, {}, 0});
      group = &groups_.back();
      by_source_.emplace(source, std::prev(groups_.end()));
    }
    if (!lane) {
      group->lanes.push_back(Lane{from, {}, 0});
      lane = &group->lanes.back();
      group->by_sender.emplace(from, std::prev(group->lanes.end()));
    }
    // A record that would push the last message past kMaxMessage starts a new one, opened with the
    // datagrams type byte.
    if (lane->messages.empty() || lane->messages.back().size() + size > wire::kMaxMessage) {
      wire::Bytes m;
      m.reserve(lane->messages.empty() ? kFirstMessage : wire::kMaxMessage);
      m.push_back(static_cast<std::uint8_t>(wire::MsgType::datagrams));
      lane->messages.push_back(std::move(m));
    }
    wire::append_record(lane->messages.back(), from, data);
    lane->bytes += size;
    group->bytes += size;
    bytes_ += size;
  }
  ready_.notify();
  return true;
}

wire::Bytes FairQueue::pop_oldest(std::list<Group>::iterator group,
                                  std::list<Lane>::iterator lane) {
  wire::Bytes m = std::move(lane->messages.front());
  lane->messages.pop_front();
  const std::size_t n = m.size() - 1;
  lane->bytes -= n;
  group->bytes -= n;
  // Dropping empty lanes and groups keeps push's share divisors counting only keys and sources
  // with bytes waiting.
  if (lane->messages.empty()) {
    group->by_sender.erase(lane->from);
    group->lanes.erase(lane);
  }
  if (group->lanes.empty()) {
    by_source_.erase(group->source);
    groups_.erase(group);
  }
  return m;
}

bool FairQueue::take_message(wire::Bytes& out) {
  std::lock_guard lock(mutex_);
  // A message taken before counts as written by now.
  bytes_ -= writing_;
  budget_.give(std::exchange(writing_, 0));
  if (groups_.empty()) return false;
  auto group = groups_.begin();
  auto lane = group->lanes.begin();
  // Their turns are over: the others go first.
  if (lane->messages.size() > 1) group->lanes.splice(group->lanes.end(), group->lanes, lane);
  // Example: a source with one lane and one message stays at the front, as pop_oldest removes it
  // anyway; one with more to send goes behind the others.
  if (group->lanes.size() > 1 || lane->messages.size() > 1)
    groups_.splice(groups_.end(), groups_, group);
  out = pop_oldest(group, lane);
  // The message stays in bytes_ until written, so trim never counts it as droppable.
  writing_ = out.size() - 1;
  return true;
}

void FairQueue::written() {
  std::lock_guard lock(mutex_);
  bytes_ -= writing_;
  budget_.give(std::exchange(writing_, 0));
}

void FairQueue::clear(bool closed) {
  std::lock_guard lock(mutex_);
  // bytes_ already includes the message being written; zeroing writing_ keeps a later `written`
  // from giving it back twice.
  groups_.clear();
  by_source_.clear();
  budget_.give(bytes_);
  bytes_ = 0;
  writing_ = 0;
  closed_ = closed_ || closed;
}

std::size_t FairQueue::trim(std::size_t keep) {
  std::lock_guard lock(mutex_);
  std::size_t dropped = 0;
  // Each round drops the oldest message of the fullest key of the fullest source; the message
  // being written is out of the lanes and is never dropped.
  while (bytes_ > keep && bytes_ > writing_) {
    auto group = std::max_element(groups_.begin(), groups_.end(),
                                  [](const Group& a, const Group& b) { return a.bytes < b.bytes; });
    auto lane = std::max_element(group->lanes.begin(), group->lanes.end(),
                                 [](const Lane& a, const Lane& b) { return a.bytes < b.bytes; });
    const std::size_t n = pop_oldest(group, lane).size() - 1;
    bytes_ -= n;
    dropped += n;
  }
  budget_.give(dropped);
  return dropped;
}

void FairQueue::limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Only stored: push applies it to later datagrams, and bytes already above it stay until taken
  // or trimmed.
  limit_ = bytes;
}

std::size_t FairQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tarvo::relay
