#pragma once
// What a page draws of its window that the window system does not: a title bar where the window
// has no frame of the system's, and for the popover whether the desktop shows around its panel
// and which side its nub points from. Pages read it as the bridge's `look`.

#include "platform/popover_placement.hpp"

#include <QString>

namespace tarvo::shell {

struct WindowLook {
  // The window manager draws the title bar and borders.
  bool system_frame = true;
  // Transparent parts show the desktop; false where they would show black.
  bool see_through = false;
  NubSide nub = NubSide::top;
  // From the window's left (top and bottom nub) or top (left and right nub) edge.
  int nub_offset = 0;

  bool operator==(const WindowLook&) const = default;
};

// {"frame": "system" or "none", "see_through", "nub", "nub_offset"}.
QString look_json(const WindowLook& look);

}  // namespace tarvo::shell
