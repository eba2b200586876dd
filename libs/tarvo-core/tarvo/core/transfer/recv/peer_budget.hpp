#pragma once
// A bound on what the receives of one node hold between them (offers, bytes of memory), with a
// bound for each sending peer too, so that one peer cannot take it all from the others. Keys cost
// nothing, so peers the application does not trust share a smaller part of the bound, within
// which each source host and each source network has a share of its own: fresh keys from one
// place do not multiply what that place may hold, and never reach what trusted peers need.

#include "tarvo/net/endpoint_id.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvo::core {

// Who takes from a budget: the sending peer, whether the application trusted it then, and where
// it sends from. A peer that comes through a relay has no source of its own here: the relay is not
// its source, and many peers come through one relay.
struct BudgetHolder {
  BudgetHolder() = default;
  BudgetHolder(const net::EndpointId& p) : peer(p) {}  // a peer, of no known source
  net::EndpointId peer;
  bool trusted = false;
  std::optional<boost::asio::ip::address> host, network;
};

inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

struct BudgetBounds {
  std::uint64_t total = 0, per_peer = 0;
  // What peers not trusted hold between them, and from one host and one source network.
  std::uint64_t untrusted = kUnbounded, per_host = kUnbounded, per_network = kUnbounded;
};

class PeerBudget {
 public:
  explicit PeerBudget(BudgetBounds bounds) : bounds_(bounds) {}
  PeerBudget(std::uint64_t total, std::uint64_t per_peer)
      : PeerBudget(BudgetBounds{total, per_peer}) {}

  // Takes `n` for `who`; false, and nothing taken, when any of its bounds would be passed.
  bool take(const BudgetHolder& who, std::uint64_t n);
  void give(const BudgetHolder& who, std::uint64_t n);
  // Moves `n` that `from` holds to `to` at once; false, and nothing moved, when `to` has no room.
  bool move(const BudgetHolder& from, const BudgetHolder& to, std::uint64_t n);
  // The most `who` could hold if nobody else held anything.
  std::uint64_t most_for(const BudgetHolder& who) const;
  std::uint64_t held() const;

 private:
  bool fits(const BudgetHolder& who, std::uint64_t n) const;
  void add(const BudgetHolder& who, std::uint64_t n);
  void remove(const BudgetHolder& who, std::uint64_t n);

  mutable std::mutex mutex_;
  const BudgetBounds bounds_;
  std::uint64_t held_ = 0, untrusted_held_ = 0;
  std::map<net::EndpointId, std::uint64_t> by_peer_;
  std::map<boost::asio::ip::address, std::uint64_t> by_host_, by_network_;
};

// What one holder took from a budget, given back when it is dropped or moved from.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(std::shared_ptr<PeerBudget> budget, BudgetHolder holder)
      : budget_(std::move(budget)), holder_(std::move(holder)) {}
  BudgetLease(BudgetLease&& o) noexcept
      : budget_(std::move(o.budget_)),
        holder_(std::move(o.holder_)),
        held_(std::exchange(o.held_, 0)) {}
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      holder_ = std::move(o.holder_);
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
    if (!budget_ || !budget_->take(holder_, n)) return false;
    held_ += n;
    return true;
  }
  // Gives back down to `n`.
  void shrink_to(std::uint64_t n) {
    if (n >= held_ || !budget_) return;
    budget_->give(holder_, held_ - n);
    held_ = n;
  }
  // Holds what it holds as `holder` from now on (a peer that has come to be trusted); false, and
  // nothing changed, when that holder has no room for it.
  bool move_to(const BudgetHolder& holder) {
    if (budget_ && held_ && !budget_->move(holder_, holder, held_)) return false;
    holder_ = holder;
    return true;
  }
  std::uint64_t held() const { return held_; }
  const net::EndpointId& peer() const { return holder_.peer; }
  const BudgetHolder& holder() const { return holder_; }

 private:
  void release() {
    if (budget_ && held_) budget_->give(holder_, held_);
    held_ = 0;
  }
  std::shared_ptr<PeerBudget> budget_;
  BudgetHolder holder_;
  std::uint64_t held_ = 0;
};

}  // namespace tarvo::core
