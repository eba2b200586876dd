/*
 * Queues datagrams for the relay packed into messages: each message starts with a type byte
 * followed by records of peer and data, and a new message starts when a record would push the last
 * one past kMaxMessage. bytes_ counts queued record bytes against max_bytes_; take_message hands
 * whole messages to the writer, and room waits until the queue has drained to half.
 */
#include "tarvo/net/relay/datagram_queue.hpp"

namespace tarvo::net::relay {

namespace {

bool carried(std::span<const std::uint8_t> data) { return !data.empty() && data.size() <= kMaxDatagram; }

}  // namespace

void DatagramQueue::append(const RawId& peer, std::span<const std::uint8_t> data) {
  const std::size_t size = kRecordHeader + data.size();
  // take_message leaves the caller's previous message in spare_, so a new message reuses its
  // storage.
  if (messages_.empty() || messages_.back().size() + size > kMaxMessage) {
    Bytes m = std::move(spare_);
    spare_ = {};
    m.clear();
    m.reserve(kMaxMessage);
    m.push_back(static_cast<std::uint8_t>(MsgType::datagrams));
    messages_.push_back(std::move(m));
  }
  append_record(messages_.back(), peer, data);
  bytes_ += size;
}

bool DatagramQueue::push(const RawId& peer, std::span<const std::uint8_t> data) {
  if (!carried(data)) return false;
  {
    std::lock_guard lock(mutex_);
    // Refused when closed or when the record would pass max_bytes_.
    if (closed_ || bytes_ + kRecordHeader + data.size() > max_bytes_) return false;
    append(peer, data);
  }
  ready_.notify();
  return true;
}

PushAll DatagramQueue::push_all(const RawId& peer, std::span<const std::span<const std::uint8_t>> data) {
  std::size_t size = 0;
  for (auto d : data) {
    // One datagram that cannot be carried refuses the whole batch, before the lock is taken.
    if (!carried(d)) return PushAll::refused;
    size += kRecordHeader + d.size();
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PushAll::refused;
    if (!fits(size)) return PushAll::full;
    for (auto d : data) append(peer, d);
  }
  ready_.notify();
  return PushAll::queued;
}

bool DatagramQueue::take_message(Bytes& out) {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return false;
  spare_ = std::move(out);
  out = std::move(messages_.front());
  messages_.pop_front();
  // bytes_ counts records only, not each message's type byte.
  bytes_ -= out.size() - 1;
  // Room waiters wake only once at least half the budget is free again.
  if (bytes_ <= max_bytes_ / 2) room_waiters_.wake_all();
  return true;
}

void DatagramQueue::clear(bool closed) {
  std::lock_guard lock(mutex_);
  messages_.clear();
  bytes_ = 0;
  // Closing is sticky: clear(false) empties the queue but leaves it closed until reopen.
  closed_ = closed_ || closed;
  room_waiters_.wake_all();
}

void DatagramQueue::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

std::size_t DatagramQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

base::Task<void> DatagramQueue::room(std::shared_ptr<void> keep) {
  co_await room_waiters_.park(std::move(keep), mutex_, [this] { return closed_ || bytes_ <= max_bytes_ / 2; });
}

}  // namespace tarvo::net::relay
