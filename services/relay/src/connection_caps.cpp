#include "tarvo/relay/connection_caps.hpp"

#include <utility>

namespace tarvo::relay {

ConnectionCaps::Place::Place(Place&& o) noexcept
    : caps_(std::exchange(o.caps_, nullptr)), addr_(o.addr_), proven_(o.proven_) {}

ConnectionCaps::Place::~Place() {
  if (caps_) caps_->release(addr_, proven_);
}

void ConnectionCaps::Place::proven() {
  if (!caps_ || std::exchange(proven_, true)) return;
  caps_->mark_proven(addr_);
}

std::optional<ConnectionCaps::Place> ConnectionCaps::admit(const Address& from) {
  std::lock_guard lock(mutex_);
  auto it = by_addr_.find(from);
  const Counts mine = it == by_addr_.end() ? Counts{} : it->second;
  if (total_.all >= limits_.total || total_.unproven >= limits_.unproven || mine.all >= limits_.per_addr ||
      mine.unproven >= limits_.unproven_per_addr)
    return std::nullopt;
  auto& c = by_addr_[from];
  ++c.all;
  ++c.unproven;
  ++total_.all;
  ++total_.unproven;
  return Place(this, from);
}

void ConnectionCaps::mark_proven(const Address& from) {
  std::lock_guard lock(mutex_);
  --by_addr_.at(from).unproven;
  --total_.unproven;
}

void ConnectionCaps::release(const Address& from, bool proven) {
  std::lock_guard lock(mutex_);
  auto it = by_addr_.find(from);
  if (!proven) {
    --it->second.unproven;
    --total_.unproven;
  }
  --total_.all;
  if (--it->second.all == 0) by_addr_.erase(it);
}

}  // namespace tarvo::relay
