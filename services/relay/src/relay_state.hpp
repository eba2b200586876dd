#pragma once
// What every session of the relay shares: the clients by id, the budget of all their queues, and
// the note that sessions freed large buffers, which the server then hands back to the system.

#include "client_registry.hpp"

#include <atomic>
#include <cstddef>

namespace tarvo::relay {

struct RelayState {
  explicit RelayState(std::size_t queue_budget) : budget(queue_budget) {}
  ClientRegistry registry;
  QueueBudget budget;
  std::atomic<bool> freed{false};
};

}  // namespace tarvo::relay
