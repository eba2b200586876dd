#pragma once
// Publishing the node's own address to the directory, one request at a time and the newest
// address last, whichever task asks.

#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

// Returns once this address has been sent, or handed to the publication that sends a newer one
// after it. The outcome is dropped without a log.
base::Task<void> publish_own_addr(std::shared_ptr<Engine> engine, net::PeerAddr addr);

}  // namespace tarvo::desktop
