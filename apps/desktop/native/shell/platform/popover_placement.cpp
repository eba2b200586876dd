#include "platform/popover_placement.hpp"

#include <algorithm>

namespace tarvo::shell {

namespace {

// The start of a span of `length` moved inside [low, low + room); a span larger than the room
// starts at `low`, so its top or left stays reachable.
int clamp_span(int start, int length, int low, int room) {
  return std::max(low, std::min(start, low + room - length));
}

}  // namespace

QPoint popover_position(QRect tray_icon_rect, QPoint cursor, QSize popover, QRect screen_available) {
  const QRect anchor = tray_icon_rect.isEmpty() ? QRect(cursor, QSize(1, 1)) : tray_icon_rect;
  const QRect& area = screen_available;
  const int w = popover.width();
  const int h = popover.height();

  int x = 0;
  int y = 0;
  if (anchor.x() + anchor.width() <= area.x()) {
    // A panel on the left: beside it, level with the icon.
    x = anchor.x() + anchor.width();
    y = anchor.y() + anchor.height() / 2 - h / 2;
  } else if (anchor.x() >= area.x() + area.width()) {
    // A panel on the right.
    x = anchor.x() - w;
    y = anchor.y() + anchor.height() / 2 - h / 2;
  } else {
    // A panel at the top or bottom, or no panel outside the area: below an anchor in the upper
    // half, above one in the lower half.
    x = anchor.x() + anchor.width() / 2 - w / 2;
    const bool lower_half = 2 * (anchor.y() + anchor.height() / 2) >= 2 * area.y() + area.height();
    y = lower_half ? anchor.y() - h : anchor.y() + anchor.height();
  }
  return {clamp_span(x, w, area.x(), area.width()), clamp_span(y, h, area.y(), area.height())};
}

}  // namespace tarvo::shell
