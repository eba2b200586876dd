#pragma once
// A bound on what the receives of one node hold between them (offers, bytes of memory), with a
// bound for each sending peer too, so that one peer cannot take it all from the others.

#include "tarvo/net/endpoint_id.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tarvo::core {

class PeerBudget {
 public:
  PeerBudget(std::uint64_t total, std::uint64_t per_peer) : total_(total), per_peer_(per_peer) {}

  // Takes `n` for `peer`; false, and nothing taken, when either bound would be passed.
  bool take(const net::EndpointId& peer, std::uint64_t n);
  void give(const net::EndpointId& peer, std::uint64_t n);
  std::uint64_t held() const;

 private:
  mutable std::mutex mutex_;
  const std::uint64_t total_, per_peer_;
  std::uint64_t held_ = 0;
  std::map<net::EndpointId, std::uint64_t> by_peer_;
};

// What one holder took from a budget, given back when it is dropped or moved from.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(std::shared_ptr<PeerBudget> budget, net::EndpointId peer)
      : budget_(std::move(budget)), peer_(peer) {}
  BudgetLease(BudgetLease&& o) noexcept
      : budget_(std::move(o.budget_)), peer_(o.peer_), held_(std::exchange(o.held_, 0)) {}
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      peer_ = o.peer_;
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease() { release(); }

  // Takes `n` more; false, and nothing taken, when the budget has no room.
  bool grow(std::uint64_t n) {
    if (n == 0) return true;
    if (!budget_ || !budget_->take(peer_, n)) return false;
    held_ += n;
    return true;
  }
  // Gives back down to `n`.
  void shrink_to(std::uint64_t n) {
    if (n >= held_ || !budget_) return;
    budget_->give(peer_, held_ - n);
    held_ = n;
  }
  std::uint64_t held() const { return held_; }
  const net::EndpointId& peer() const { return peer_; }

 private:
  void release() {
    if (budget_ && held_) budget_->give(peer_, held_);
    held_ = 0;
  }
  std::shared_ptr<PeerBudget> budget_;
  net::EndpointId peer_;
  std::uint64_t held_ = 0;
};

}  // namespace tarvo::core
