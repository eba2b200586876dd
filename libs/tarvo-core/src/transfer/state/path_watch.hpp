#pragma once
// Keeps a transfer's connection path up to date: stored at once and again at every change of the
// connection's paths, while the connection lasts; its relayed bytes are put right from the
// connection's per-path counters at every change and at the end.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/net/peer_addr.hpp"
#include "transfer/state/transfer.hpp"

#include <memory>
#include <vector>

namespace tarvo::core {

// The view of a connection that the path watch needs; the node adapts its connections to it.
class PathSource {
 public:
  virtual ~PathSource() = default;
  // The connection's current network paths, in its order, the selected one marked, with the bytes
  // each carried.
  virtual std::vector<net::PathInfo> paths() const = 0;
  // Completes once the connection has closed, for whatever reason; may be awaited again and
  // again, and must give way to cancellation.
  virtual base::Task<void> closed() const = 0;
  // Completes at the next change of the paths; false once the connection has closed. Must give
  // way to cancellation.
  virtual base::Task<bool> changed() const = 0;
};

// Ends when the connection closes, the transfer is cancelled, or it is finished when its path is
// stored.
base::Task<void> path_watch_task(std::shared_ptr<Transfer> transfer,
                                 std::shared_ptr<const PathSource> connection);

// Starts path_watch_task in the owner's set; one per connection that carries the transfer.
void spawn_path_watch(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                      std::shared_ptr<const PathSource> connection);

}  // namespace tarvo::core
