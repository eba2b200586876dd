#pragma once
// Watches the endpoint's own address, or a connection's paths: the current value, a notice for
// every change, and closure once the endpoint (or the connection) is gone.

#include "tarvo/base/async/task.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo::net {

namespace detail {
struct AddrState;
struct PathState;
}

class AddrWatcher {
 public:
  explicit AddrWatcher(std::shared_ptr<detail::AddrState> s);

  PeerAddr current() const;
  // Waits for the next change after the last one this watcher saw; false once the endpoint is
  // closed.
  base::Task<bool> updated();

 private:
  std::shared_ptr<detail::AddrState> s_;
  std::uint64_t seen_ = 0;
};

// The network paths of one connection with the selected one; a change is a path added, dropped,
// validated or selected (byte counts alone are no change).
class PathWatcher {
 public:
  explicit PathWatcher(std::shared_ptr<detail::PathState> s);

  std::vector<PathInfo> current() const;
  // Waits for the next change after the last one this watcher saw; false once the connection has
  // closed.
  base::Task<bool> updated();

 private:
  std::shared_ptr<detail::PathState> s_;
  std::uint64_t seen_ = 0;
};

}  // namespace tarvo::net
