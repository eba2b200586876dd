#include "fair_queue.hpp"

#include <cstring>
#include <iterator>

namespace tarvo::relay {

namespace wire = net::relay;

namespace {

// A lane's first message starts this small, as most senders have a few datagrams at a time; one
// whose messages already wait gets whole ones at once.
constexpr std::size_t kFirstMessage = 8 * 1024;

}  // namespace

std::size_t RawIdHash::operator()(const RawId& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.data(), sizeof(h));
  return h;
}

bool QueueBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > max_) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool FairQueue::push(const RawId& from, std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > wire::kMaxDatagram) return false;
  const std::size_t size = wire::kRecordHeader + data.size();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    auto it = by_sender_.find(from);
    const std::size_t senders = by_sender_.size() + (it == by_sender_.end() ? 1 : 0);
    const std::size_t held = it == by_sender_.end() ? 0 : it->second->bytes;
    if (held + size > max_bytes_ / senders || !budget_.take(size)) return false;
    if (it == by_sender_.end()) {
      lanes_.push_back(Lane{from, {}, 0});
      it = by_sender_.emplace(from, std::prev(lanes_.end())).first;
    }
    Lane& lane = *it->second;
    if (lane.messages.empty() || lane.messages.back().size() + size > wire::kMaxMessage) {
      wire::Bytes m;
      m.reserve(lane.messages.empty() ? kFirstMessage : wire::kMaxMessage);
      m.push_back(static_cast<std::uint8_t>(wire::MsgType::datagrams));
      lane.messages.push_back(std::move(m));
    }
    wire::append_record(lane.messages.back(), from, data);
    lane.bytes += size;
    bytes_ += size;
  }
  ready_.notify();
  return true;
}

bool FairQueue::take_message(wire::Bytes& out) {
  std::lock_guard lock(mutex_);
  if (lanes_.empty()) return false;
  Lane& lane = lanes_.front();
  out = std::move(lane.messages.front());
  lane.messages.pop_front();
  const std::size_t n = out.size() - 1;
  lane.bytes -= n;
  bytes_ -= n;
  budget_.give(n);
  if (lane.messages.empty()) {
    by_sender_.erase(lane.from);
    lanes_.pop_front();
  } else {
    // Its turn is over: the others go first.
    lanes_.splice(lanes_.end(), lanes_, lanes_.begin());
  }
  return true;
}

void FairQueue::clear(bool closed) {
  std::lock_guard lock(mutex_);
  lanes_.clear();
  by_sender_.clear();
  budget_.give(bytes_);
  bytes_ = 0;
  closed_ = closed_ || closed;
}

std::size_t FairQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tarvo::relay
