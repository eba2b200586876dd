#pragma once

#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

// Started by the node start when a session is stored: brings the account and contacts up to date,
// then (re)starts the presence link.
base::Task<void> startup_refresh(std::shared_ptr<Engine> engine);

}  // namespace tarvo::desktop
