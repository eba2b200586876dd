#pragma once
// The relay's queue budget shared out by source, then by client within each source, while it runs
// full: receivers that never read would otherwise keep what they hold while others' datagrams are
// dropped. A source over its share has its clients' queues held to their share within it, and
// what they hold beyond it dropped; a client whose write has not moved for long, and so holds
// what cannot be dropped, is closed. Once the budget is well below its total again, the limits go.

#include "relay_state.hpp"

#include <chrono>
#include <cstddef>
#include <span>

namespace tarvo::relay {

// The level that `values`, each cut down to it, sum up to `target` at; FairQueue::kUnlimited when
// they fit as they are.
std::size_t water_level(std::span<const std::size_t> values, std::size_t target);

class QueueShares {
 public:
  // A client whose write has waited this long while its source is over its share is closed.
  static constexpr auto kStuckWrite = std::chrono::seconds(5);

  // One look at the budget and, under pressure, one sharing out; from one task, every few tenths
  // of a second.
  void share_out(RelayState& state, Client::Clock::time_point now);

 private:
  bool limited_ = false;
};

}  // namespace tarvo::relay
