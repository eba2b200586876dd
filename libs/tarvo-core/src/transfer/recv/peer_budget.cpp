/*
 * Counts the bytes of stream buffers taken by each holder against bounds on the total and per peer
 * and, for holders not trusted, on all untrusted holders together, per host and per network where
 * the holder names one. `take`, `give` and `move` lock the mutex and then call `fits`, `add` and
 * `remove`. Those three assume the lock is held and keep every counter in step.
 */
#include "tarvo/core/transfer/recv/peer_budget.hpp"

#include <algorithm>

namespace tarvo::core {

namespace {

template <typename Key>
std::uint64_t held_by(const std::map<Key, std::uint64_t>& counts, const Key& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// A missing key is ignored; a count that reaches zero is erased, so the maps keep only holders
// with bytes held.
template <typename Key>
void count_less(std::map<Key, std::uint64_t>& counts, const Key& key, std::uint64_t n) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  it->second -= n;
  if (it->second == 0) counts.erase(it);
}

}  // namespace

bool PeerBudget::fits(const BudgetHolder& who, std::uint64_t n) const {
  const auto room = [n](std::uint64_t bound, std::uint64_t held) {
    // The room left under a bound is 0 when `held` already exceeds it, so the subtraction cannot
    // wrap.
    return n <= bound - std::min(bound, held);
  };
  if (!room(bounds_.total, held_) || !room(bounds_.per_peer, held_by(by_peer_, who.peer)))
    return false;
  if (who.trusted) return true;
  if (!room(bounds_.untrusted, untrusted_held_)) return false;
  if (who.host && !room(bounds_.per_host, held_by(by_host_, *who.host))) return false;
  return !who.network || room(bounds_.per_network, held_by(by_network_, *who.network));
}

void PeerBudget::add(const BudgetHolder& who, std::uint64_t n) {
  held_ += n;
  by_peer_[who.peer] += n;
  if (who.trusted) return;
  untrusted_held_ += n;
  if (who.host) by_host_[*who.host] += n;
  if (who.network) by_network_[*who.network] += n;
}

// `who` must describe the holder as it was at the take, so the same counters fall.
void PeerBudget::remove(const BudgetHolder& who, std::uint64_t n) {
  held_ -= n;
  count_less(by_peer_, who.peer, n);
  if (who.trusted) return;
  untrusted_held_ -= n;
  if (who.host) count_less(by_host_, *who.host, n);
  if (who.network) count_less(by_network_, *who.network, n);
}

bool PeerBudget::take(const BudgetHolder& who, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (!fits(who, n)) return false;
  add(who, n);
  return true;
}

void PeerBudget::give(const BudgetHolder& who, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  remove(who, n);
}

bool PeerBudget::move(const BudgetHolder& from, const BudgetHolder& to, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // The bytes are released first so that bytes `from` and `to` share (same peer, host or network)
  // count as free for `to`; on failure they go back to `from`.
  remove(from, n);
  if (fits(to, n)) {
    add(to, n);
    return true;
  }
  add(from, n);
  return false;
}

std::uint64_t PeerBudget::most_for(const BudgetHolder& who) const {
  // The most a single take could get with nothing held: with total 100, per peer 40 and untrusted
  // 30, a trusted holder gets 40 and an untrusted one 30.
  std::uint64_t most = std::min(bounds_.total, bounds_.per_peer);
  if (who.trusted) return most;
  most = std::min(most, bounds_.untrusted);
  if (who.host) most = std::min(most, bounds_.per_host);
  if (who.network) most = std::min(most, bounds_.per_network);
  return most;
}

std::uint64_t PeerBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tarvo::core
