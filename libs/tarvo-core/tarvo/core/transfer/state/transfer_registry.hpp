#pragma once
// Every transfer of a running node, outgoing and incoming, keyed by transfer id. At most one
// record per id; a finished record stays listed until it is cleared or a new request for its id
// replaces it. Every operation is one short critical section under the registry's mutex, which
// comes before any of a record's own mutexes.

#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvo::core {

struct TransferIdHash {
  std::size_t operator()(const TransferId& id) const noexcept {
    // Transfer ids are digests: any 8 of their bytes are well spread.
    std::size_t h;
    static_assert(sizeof(h) <= sizeof(TransferId));
    std::memcpy(&h, id.data(), sizeof(h));
    return h;
  }
};

struct RegistryEntry {
  std::shared_ptr<Transfer> transfer;
  // True for a record made by this call: whoever gets it stores the totals and starts the
  // transfer's tasks.
  bool is_new = false;
};

class TransferRegistry {
 public:
  // The source of a new record's started_at.
  using WallClock = std::function<std::uint64_t()>;

  explicit TransferRegistry(WallClock clock = unix_now_seconds) : clock_(std::move(clock)) {}
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;

 private:
  friend RegistryEntry registry_get_or_insert(TransferRegistry&, const TransferId&, Direction,
                                              const net::EndpointId&, std::string,
                                              std::optional<std::filesystem::path>);
  friend std::shared_ptr<Transfer> registry_find(TransferRegistry&, const TransferId&);
  friend bool registry_cancel(TransferRegistry&, const TransferId&);
  friend void registry_clear_finished(TransferRegistry&);
  friend std::vector<TransferSnapshot> registry_list(TransferRegistry&);
  friend std::size_t registry_wake_peer(TransferRegistry&, std::string_view);

  std::mutex mutex_;
  std::unordered_map<TransferId, std::shared_ptr<Transfer>, TransferIdHash> transfers_;
  WallClock clock_;
};

// An unfinished record with this id comes back unchanged (the other arguments are dropped); a
// finished one is replaced by a new record, which keeps the old one's status as its
// `replaced_outcome`; with none, a new record is inserted.
RegistryEntry registry_get_or_insert(TransferRegistry& registry, const TransferId& id,
                                     Direction direction, const net::EndpointId& peer,
                                     std::string root_name,
                                     std::optional<std::filesystem::path> dest);

// The record with this id, finished or not; null when there is none.
std::shared_ptr<Transfer> registry_find(TransferRegistry& registry, const TransferId& id);

// Fires the record's cancellation signal; its tasks set and report the status. False for an
// unknown id.
bool registry_cancel(TransferRegistry& registry, const TransferId& id);

// Removes every completed, failed and cancelled record.
void registry_clear_finished(TransferRegistry& registry);

// One snapshot per record, newest started_at first.
std::vector<TransferSnapshot> registry_list(TransferRegistry& registry);

// Wakes every unfinished transfer with this peer, either direction; returns how many. A text that
// is no endpoint id wakes none.
std::size_t registry_wake_peer(TransferRegistry& registry, std::string_view device_id);

}  // namespace tarvo::core
