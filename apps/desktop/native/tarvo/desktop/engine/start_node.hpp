#pragma once

#include "tarvo/desktop/engine/engine.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tarvo::desktop {

// The relay choice of a relay list: the texts that are URLs, in order (a list where none is means
// no relay at all); with an empty list the public relays when allowed, else none.
core::RelayChoice choose_relays(const std::vector<std::string>& relays, bool allow_public_relays);

// Brings the peer node up once: asks the directory for relays (falling back on the saved list),
// starts the node with the engine's offer handler and event channel, stores it, emits the state,
// shows the keep-running notice and, with a stored session, starts the first refresh. A second
// call fails with "node already started" and leaves the first node untouched.
base::Task<base::Result<void>> start_node(std::shared_ptr<Engine> engine);

}  // namespace tarvo::desktop
