/*
 * Computes water-filling levels and uses them to share the relay's queue budget: source totals are
 * levelled to 3/4 of the budget, then each source's clients to that level. Each queue gets its
 * limit and is trimmed to it; limited_ records that limits are set.
 */
#include "queue_shares.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace tarvo::relay {

std::size_t water_level(std::span<const std::size_t> values, std::size_t target) {
  if (std::accumulate(values.begin(), values.end(), std::size_t{0}) <= target)
    return FairQueue::kUnlimited;
  std::vector<std::size_t> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  std::size_t left = target;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::size_t rest = sorted.size() - i;
    // Example: values 10, 50 and 100 with target 90: 10 fits under 90/3 = 30, leaving 80; 50
    // reaches 80/2 = 40, so the level is 40, and 10 + 40 + 40 = 90.
    if (sorted[i] >= left / rest) return left / rest;
    left -= sorted[i];
  }
  return left;
}

void QueueShares::share_out(RelayState& state, Client::Clock::time_point now) {
  const std::size_t used = state.budget.used(), max = state.budget.max();
  // Pressure from 7/8 of the total; sharing out leaves 3/4 held, so that sources under their
  // share have room at once.
  if (used <= max / 8 * 7) {
    // Limits lift only below half the total, so usage between 1/2 and 7/8 keeps them and the
    // limits do not flap.
    if (limited_ && used < max / 2) {
      for (const auto& c : state.registry.all()) c->queue().limit(FairQueue::kUnlimited);
      limited_ = false;
    }
    return;
  }
  limited_ = true;
  struct Held {
    std::vector<Client*> clients;
    std::vector<std::size_t> bytes;
    std::size_t total = 0;
  };
  const auto clients = state.registry.all();
  std::unordered_map<Source, Held> by_source;
  for (const auto& c : clients) {
    auto& held = by_source[c->source()];
    const std::size_t bytes = c->queue().bytes();
    held.clients.push_back(c.get());
    held.bytes.push_back(bytes);
    held.total += bytes;
  }
  std::vector<std::size_t> totals;
  totals.reserve(by_source.size());
  for (const auto& [source, held] : by_source) totals.push_back(held.total);
  const std::size_t source_level = water_level(totals, max / 4 * 3);
  for (auto& [source, held] : by_source) {
    const std::size_t level =
        held.total > source_level ? water_level(held.bytes, source_level) : FairQueue::kUnlimited;
    for (std::size_t i = 0; i < held.clients.size(); ++i) {
      auto& client = *held.clients[i];
      // Every client gets a limit, kUnlimited for sources within their level, so a source back
      // under its share loses its old limit.
      client.queue().limit(level);
      if (held.bytes[i] <= level) continue;
      client.queue().trim(level);
      // After trim, only the message being written can still be over the level.
      if (client.queue().bytes() > level && client.write_waited(now) > kStuckWrite)
        client.close_now();
    }
  }
}

}  // namespace tarvo::relay
