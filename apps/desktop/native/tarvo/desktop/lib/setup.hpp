#pragma once
// The set-up hook: the engine, then the tray (built by the shell), then the background tasks.

#include "tarvo/desktop/engine/engine.hpp"

#include <functional>
#include <memory>

namespace tarvo::desktop {

// Builds the tray for the engine; a failure ends the set-up.
using BuildTray = std::function<base::Result<void>(const std::shared_ptr<Engine>&)>;

struct Started {
  std::shared_ptr<Engine> engine;
  // The long-lived tasks; they run until the process ends.
  std::unique_ptr<base::TaskSet<void>> tasks;
};

// Builds the engine, starts the update loop, builds the tray, then starts the node start, the
// event pump and the refresh loop. A failure returns before any tray or task exists.
base::Result<Started> setup(std::shared_ptr<AppHandle> app, base::Executor executor,
                            const BuildTray& build_tray);

}  // namespace tarvo::desktop
