#pragma once
// Where the popover goes when the tray icon is clicked, and which of its sides points at the icon;
// and how any window is kept on its screen.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tarvo::shell {

// The side of the popover that faces the tray icon: its nub sits there.
enum class NubSide { top, bottom, left, right };

struct PopoverPlacement {
  // The window's top-left corner.
  QPoint position;
  NubSide nub = NubSide::top;
  // Where the icon's centre lies along the nub's side, from the window's left (top and bottom) or
  // top (left and right) edge; the page keeps the nub clear of the panel's corners.
  int nub_offset = 0;
};

// In the same (logical) coordinates as the arguments. Anchored to the tray icon's rectangle when
// it is not empty (StatusNotifierItem trays report an empty one), else to the pointer; centred on
// the anchor and put above a bottom panel, below a top one, or beside a side panel, then kept
// inside `screen_available` (the available geometry of the screen that holds the anchor).
PopoverPlacement place_popover(QRect tray_icon_rect, QPoint cursor, QSize popover, QRect screen_available);

// Where `rect`'s top-left corner goes to keep it inside `area`, moved as little as can be; one
// larger than the area keeps its top or left edge inside, where a title bar or a panel's top is.
QPoint kept_inside(QRect rect, QRect area);

const char* nub_side_name(NubSide side);

}  // namespace tarvo::shell
