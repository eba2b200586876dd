// Writes the program's icon as PNG files DIR/SIZE/com.vantorelle.tarvo.png: the tray's boat,
// scaled by whole pixels, on a light rounded square so it shows on dark menus too.

#include "platform/tray_icons.hpp"

#include <QDir>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

QImage app_icon(int size) {
  QImage out(size, size, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath square;
  const qreal margin = size / 16.0;
  square.addRoundedRect(QRectF(margin, margin, size - 2 * margin, size - 2 * margin), size / 5.0,
                        size / 5.0);
  painter.fillPath(square, QColor(0xf2, 0xee, 0xe4));
  const QImage boat = tarvo::shell::tray_image(false);
  const int scale = std::max(1, int((size - 4 * margin) / boat.width()));
  const int side = boat.width() * scale;
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QRect((size - side) / 2, (size - side) / 2, side, side), boat);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR SIZE...\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 16) {
      std::fprintf(stderr, "bad size %s\n", argv[i]);
      return 2;
    }
    const QString folder = dir + "/" + QString::number(size);
    const QString file = folder + "/com.vantorelle.tarvo.png";
    if (!QDir().mkpath(folder) || !app_icon(size).save(file, "PNG")) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
