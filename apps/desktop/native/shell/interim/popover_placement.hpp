#pragma once
// Until the platform's placement lands: the popover at the tray icon's bottom centre.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tarvo::shell {

inline QPoint popover_position(QRect tray_icon_rect, QPoint, QSize popover, QRect) {
  return {tray_icon_rect.x() + tray_icon_rect.width() / 2 - popover.width() / 2, tray_icon_rect.y()};
}

}  // namespace tarvo::shell
