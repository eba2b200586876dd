/*
 * Free functions over a registry's map of transfers by id, each holding the registry mutex for all
 * of its work. get_or_insert shares a live record but replaces a finished one, carrying over its
 * outcome. list snapshots every record, newest first, and clear_finished drops the terminal ones.
 */
#include "tarvo/core/transfer/state/transfer_registry.hpp"

#include <algorithm>

namespace tarvo::core {

RegistryEntry registry_get_or_insert(TransferRegistry& registry, const TransferId& id,
                                     Direction direction, const net::EndpointId& peer,
                                     std::string root_name,
                                     std::optional<std::filesystem::path> dest) {
  std::lock_guard lock(registry.mutex_);
  // operator[] creates an empty slot for an unseen id, which the lines below fill.
  auto& slot = registry.transfers_[id];
  // The second field is false here: a running transfer with this id is shared, not restarted.
  if (slot && !slot->is_finished()) return {slot, false};
  auto replaced = std::move(slot);
  slot = Transfer::create(id, direction, peer, std::move(root_name), std::move(dest),
                          registry.clock_());
  // The new record keeps how the previous attempt with this id ended.
  if (replaced) slot->replaced_outcome = replaced->status();
  return {slot, true};
}

std::shared_ptr<Transfer> registry_find(TransferRegistry& registry, const TransferId& id) {
  std::lock_guard lock(registry.mutex_);
  auto it = registry.transfers_.find(id);
  return it == registry.transfers_.end() ? nullptr : it->second;
}

bool registry_cancel(TransferRegistry& registry, const TransferId& id) {
  std::lock_guard lock(registry.mutex_);
  auto it = registry.transfers_.find(id);
  if (it == registry.transfers_.end()) return false;
  it->second->cancel().cancel();
  return true;
}

void registry_clear_finished(TransferRegistry& registry) {
  std::lock_guard lock(registry.mutex_);
  std::erase_if(registry.transfers_, [](const auto& entry) { return entry.second->is_finished(); });
}

std::vector<TransferSnapshot> registry_list(TransferRegistry& registry) {
  std::vector<TransferSnapshot> out;
  {
    std::lock_guard lock(registry.mutex_);
    out.reserve(registry.transfers_.size());
    // Snapshots are taken under the registry lock, and sorting waits until the lock is released.
    for (const auto& [id, transfer] : registry.transfers_) out.push_back(transfer_snapshot(*transfer));
  }
  // stable_sort keeps map order among transfers that started in the same second.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.started_at > b.started_at;
  });
  return out;
}

std::size_t registry_wake_peer(TransferRegistry& registry, std::string_view device_id) {
  auto peer = net::EndpointId::parse(device_id);
  // An unparsable device id wakes nothing and returns 0.
  if (!peer) return 0;
  std::size_t woken = 0;
  std::lock_guard lock(registry.mutex_);
  for (const auto& [id, transfer] : registry.transfers_) {
    if (transfer->peer() != *peer || transfer->is_finished()) continue;
    transfer->wake().notify();
    ++woken;
  }
  return woken;
}

}  // namespace tarvo::core
