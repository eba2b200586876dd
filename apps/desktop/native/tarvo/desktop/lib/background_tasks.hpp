#pragma once
// The program's long-lived tasks: the node start, the event pump, and the update and refresh loops.
// The set-up starts them around the tray; a run without a window starts them at once.

#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

// Starts the peer node once. A failure is logged with its whole cause chain and sent to every
// window as "tarvo://fatal" with its outermost text; the node is not tried again.
base::Task<void> engine_start_task(std::shared_ptr<Engine> engine);
// Waits, checks for an update (notifying), and waits again from the end of each check.
base::Task<void> update_loop(std::shared_ptr<Engine> engine);
// Refreshes the account on a fixed period, the first at once, only while signed in.
base::Task<void> refresh_loop(std::shared_ptr<Engine> engine);

// In the set-up's order: the update loop, then the node start, the event pump and the refresh
// loop, all owned by `tasks`.
void start_background_tasks(const std::shared_ptr<Engine>& engine, core::EventReceiver events,
                            base::TaskSet<void>& tasks);

}  // namespace tarvo::desktop
