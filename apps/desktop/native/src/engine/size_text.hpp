#pragma once

#include <cstdint>
#include <string>

namespace tarvo::desktop {

// A byte count as notifications and the tray show it: scaled by 1024 into B, KiB, ... EiB; a whole
// scaled value without decimals, any other with two (an exact tie to the even digit), then the unit.
std::string size_text(std::uint64_t bytes);

}  // namespace tarvo::desktop
