#include "relay/datagram_queue.hpp"

namespace tarvo::net::relay {

bool DatagramQueue::push(const RawId& peer, std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kMaxDatagram) return false;
  const std::size_t size = kRecordHeader + data.size();
  {
    std::lock_guard lock(mutex_);
    if (closed_ || bytes_ + size > max_bytes_) return false;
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
  ready_.notify();
  return true;
}

bool DatagramQueue::take_message(Bytes& out) {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return false;
  spare_ = std::move(out);
  out = std::move(messages_.front());
  messages_.pop_front();
  bytes_ -= out.size() - 1;
  return true;
}

void DatagramQueue::clear(bool closed) {
  std::lock_guard lock(mutex_);
  messages_.clear();
  bytes_ = 0;
  closed_ = closed_ || closed;
}

void DatagramQueue::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

std::size_t DatagramQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tarvo::net::relay
