#pragma once
// The engine's log.

#include "tarvo/base/log.hpp"

namespace tarvo::desktop {

inline auto engine_log() { return base::logger("tarvo_desktop_lib::engine"); }

}  // namespace tarvo::desktop
