#pragma once
// Watches the endpoint's own address: its current value, a notice for every change, and closure
// once the endpoint is gone.

#include "tarvo/base/async/task.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <cstdint>
#include <memory>

namespace tarvo::net {

namespace detail {
struct AddrState;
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

}  // namespace tarvo::net
