#pragma once
// Keeps a transfer's connection path up to date: stored at once, at every change of the
// connection's paths and every half second, while the connection lasts; its relayed bytes are put
// right from the connection's per-path counters each time, and by the connection's owner right
// before it reports the transfer's end.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <chrono>
#include <memory>
#include <mutex>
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

// How often the path and the relayed bytes are looked at between changes of the paths.
inline constexpr std::chrono::milliseconds kPathWatchInterval{500};

// One connection's watch over a transfer. The relayed bytes are the bytes the transfer counted
// while the watch ran, in the share of the connection's packets that took a relay path: exact
// across a switch that falls between two looks at the paths.
class PathWatch {
 public:
  PathWatch(std::shared_ptr<Transfer> transfer, std::shared_ptr<const PathSource> connection);

  // From now on: the transfer's counters as they stand were not moved on this connection (the
  // resume offsets an Accept stores).
  void restart();
  // Puts relayed_bytes right from the connection's counters now.
  void update();
  // The same, for the last time: the connection's owner calls it once the connection's work is
  // over, before it reports the transfer's end, so that the final event carries the final figure
  // and nothing changes it afterwards.
  void settle();

  const std::shared_ptr<Transfer>& transfer() const { return transfer_; }
  const PathSource& connection() const { return *connection_; }

 private:
  struct WireBytes {
    std::uint64_t all = 0;
    std::uint64_t relayed = 0;
  };
  WireBytes wire_bytes() const;
  void restart_locked();
  void update_locked();

  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<const PathSource> connection_;
  std::mutex mutex_;  // the start below, used by the watch task and the connection's owner
  WireBytes start_;
  std::uint64_t done_at_start_ = 0;
  std::uint64_t relayed_at_start_ = 0;
  bool settled_ = false;
};

// Ends when the connection closes, when the transfer is cancelled, or when it is finished when its
// path is stored.
base::Task<void> path_watch_task(std::shared_ptr<PathWatch> watch,
                                 std::chrono::milliseconds interval = kPathWatchInterval);

// Starts path_watch_task in the owner's set; one per connection that carries the transfer. The
// watch is the connection owner's to restart and settle.
std::shared_ptr<PathWatch> spawn_path_watch(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                                            std::shared_ptr<const PathSource> connection);

}  // namespace tarvo::core
