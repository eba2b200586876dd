/*
 * Keeps a sorted list of ids with no duplicates behind a mutex, and looks ids up by binary search.
 */
#include "tarvo/net/trusted_peers.hpp"

#include <algorithm>

namespace tarvo::net {

void TrustedPeers::replace(std::vector<EndpointId> ids) {
  // Sorting and removing duplicates happen before the lock, so contains is blocked only while the
  // list is swapped in.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::lock_guard lock(mutex_);
  sorted_ = std::move(ids);
}

bool TrustedPeers::contains(const EndpointId& id) const {
  std::lock_guard lock(mutex_);
  return std::binary_search(sorted_.begin(), sorted_.end(), id);
}

}  // namespace tarvo::net
