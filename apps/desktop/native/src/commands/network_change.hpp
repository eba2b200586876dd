#pragma once

#include "tarvo/core/node/node.hpp"

namespace tarvo::desktop {

// Tells the node's endpoint that the host's network may have changed, so that it reads its own
// addresses again; returns once the notice is handed over.
base::Task<void> notify_network_change(const core::Node& node);

}  // namespace tarvo::desktop
