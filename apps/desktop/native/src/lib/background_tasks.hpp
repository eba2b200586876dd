#pragma once
// The long-lived tasks of the program, each holding the shared engine until the process ends.

#include "engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

// Starts the peer node once. A failure is logged with its whole cause chain and sent to every
// window as "tarvo://fatal" with its outermost text; the node is not tried again.
base::Task<void> engine_start_task(std::shared_ptr<Engine> engine);

// Checks for an update after the first wait, then again a period after each check has ended. A
// check's outcome is the check's own to record and log.
base::Task<void> update_loop(std::shared_ptr<Engine> engine);

}  // namespace tarvo::desktop
