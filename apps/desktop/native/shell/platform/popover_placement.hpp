#pragma once
// Where the popover goes when the tray icon is clicked.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tarvo::shell {

// The popover's top-left corner, in the same (logical) coordinates as the arguments. Anchored to
// the tray icon's rectangle when it is not empty (StatusNotifierItem trays report an empty one),
// else to the pointer; centred on the anchor and put above a bottom panel, below a top one, or
// beside a side panel, then kept inside `screen_available` (the available geometry of the screen
// that holds the anchor).
QPoint popover_position(QRect tray_icon_rect, QPoint cursor, QSize popover, QRect screen_available);

}  // namespace tarvo::shell
