#pragma once
// Until the platform's tray images land: a drawn boat, with a dot while busy.

#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace tarvo::shell {

inline QIcon tray_icon(bool busy) {
  QPixmap pixmap(44, 44);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawPolygon(QPolygon({QPoint(6, 26), QPoint(38, 26), QPoint(31, 36), QPoint(13, 36)}));
  p.drawPolygon(QPolygon({QPoint(21, 6), QPoint(21, 23), QPoint(9, 23)}));
  if (busy) p.drawEllipse(QPoint(36, 9), 6, 6);
  return QIcon(pixmap);
}

}  // namespace tarvo::shell
