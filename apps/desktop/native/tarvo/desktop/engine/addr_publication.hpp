#pragma once
// Publishing the node's own address to the directory, one request at a time and the newest
// address last, whichever task asks.

#include "tarvo/base/async/async_mutex.hpp"
#include "tarvo/base/async/task.hpp"
#include "tarvo/core/directory/client.hpp"
#include "tarvo/desktop/engine/locked.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <memory>
#include <optional>

namespace tarvo::desktop {

class Engine;

class AddrPublication {
 public:
  // Returns once this address has been sent, or handed to the publication that sends a newer one
  // after it. The outcome is dropped without a log. The caller keeps this object alive.
  base::Task<void> publish(std::shared_ptr<core::DirectoryClient> client, net::PeerAddr addr);

 private:
  // The address that waits to be published, and the hold that keeps publications in order.
  Locked<std::optional<net::PeerAddr>> waiting_;
  base::AsyncMutex hold_;
};

// The engine's publication of this address; the engine stays alive until it returns.
base::Task<void> publish_own_addr(std::shared_ptr<Engine> engine, net::PeerAddr addr);

}  // namespace tarvo::desktop
