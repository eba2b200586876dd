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

PopoverPlacement place_popover(QRect tray_icon_rect, QPoint cursor, QSize popover, QRect screen_available) {
  const QRect anchor = tray_icon_rect.isEmpty() ? QRect(cursor, QSize(1, 1)) : tray_icon_rect;
  const QRect& area = screen_available;
  const int w = popover.width();
  const int h = popover.height();
  const int centre_x = anchor.x() + anchor.width() / 2;
  const int centre_y = anchor.y() + anchor.height() / 2;

  int x = 0;
  int y = 0;
  NubSide nub = NubSide::top;
  if (anchor.x() + anchor.width() <= area.x()) {
    // A panel on the left: beside it, level with the icon.
    x = anchor.x() + anchor.width();
    y = centre_y - h / 2;
    nub = NubSide::left;
  } else if (anchor.x() >= area.x() + area.width()) {
    // A panel on the right.
    x = anchor.x() - w;
    y = centre_y - h / 2;
    nub = NubSide::right;
  } else {
    // A panel at the top or bottom, or no panel outside the area: below an anchor in the upper
    // half, above one in the lower half.
    x = centre_x - w / 2;
    const bool lower_half = 2 * centre_y >= 2 * area.y() + area.height();
    y = lower_half ? anchor.y() - h : anchor.y() + anchor.height();
    nub = lower_half ? NubSide::bottom : NubSide::top;
  }
  PopoverPlacement out;
  out.position = kept_inside(QRect(x, y, w, h), area);
  out.nub = nub;
  const bool across = nub == NubSide::top || nub == NubSide::bottom;
  out.nub_offset = across ? centre_x - out.position.x() : centre_y - out.position.y();
  return out;
}

QPoint kept_inside(QRect rect, QRect area) {
  return {clamp_span(rect.x(), rect.width(), area.x(), area.width()),
          clamp_span(rect.y(), rect.height(), area.y(), area.height())};
}

const char* nub_side_name(NubSide side) {
  switch (side) {
    case NubSide::top: return "top";
    case NubSide::bottom: return "bottom";
    case NubSide::left: return "left";
    case NubSide::right: return "right";
  }
  return "top";
}

}  // namespace tarvo::shell
