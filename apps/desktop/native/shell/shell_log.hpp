#pragma once
// The window shell's log.

#include "tarvo/base/log.hpp"

namespace tarvo::shell {

inline auto shell_log() { return base::logger("tarvo_desktop::shell"); }

}  // namespace tarvo::shell
