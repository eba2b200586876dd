#pragma once
// The one reader of the engine event channel: notifications, drop windows, address publication
// and transfer reports, then the events, the tray text and the state for the windows.

#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

// Runs until every sender of the channel is gone.
base::Task<void> run_event_pump(std::shared_ptr<Engine> engine, core::EventReceiver events);

// Reports one outcome of a transfer to the directory, once per (transfer, status), while signed
// in. The key is recorded at once; the request runs as a task of its own. Never fails.
void report_transfer(const std::shared_ptr<Engine>& engine, const core::TransferSnapshot& snapshot);

}  // namespace tarvo::desktop
