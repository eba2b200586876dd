#pragma once

namespace tarvo::desktop {

// The desktop program's log: standard output, coloured unless NO_COLOR is set to a non-empty value,
// filtered by SPDLOG_LEVEL or else "tarvo_core=info,tarvo_desktop=info,warn".
void init_desktop_logging();

}  // namespace tarvo::desktop
