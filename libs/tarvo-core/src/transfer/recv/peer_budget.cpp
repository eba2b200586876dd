#include "tarvo/core/transfer/recv/peer_budget.hpp"

namespace tarvo::core {

bool PeerBudget::take(const net::EndpointId& peer, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  auto& mine = by_peer_[peer];
  if (n > total_ - held_ || n > per_peer_ - mine) {
    if (mine == 0) by_peer_.erase(peer);
    return false;
  }
  held_ += n;
  mine += n;
  return true;
}

void PeerBudget::give(const net::EndpointId& peer, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  held_ -= n;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  it->second -= n;
  if (it->second == 0) by_peer_.erase(it);
}

std::uint64_t PeerBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tarvo::core
