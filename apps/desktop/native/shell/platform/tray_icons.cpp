#include "platform/tray_icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace tarvo::shell {

namespace {

constexpr int kSize = 44;

void fill_row(QImage& image, int row, int first_column, int last_column) {
  for (int c = first_column; c <= last_column; ++c) image.setPixel(c, row, qRgba(0, 0, 0, 255));
}

void draw_boat(QImage& image) {
  // Funnel.
  for (int r = 10; r <= 16; ++r) fill_row(image, r, 24, 28);
  // Cabin, its top and bottom rows one pixel shorter at each end.
  for (int r = 17; r <= 25; ++r) {
    const int inset = (r == 17 || r == 25) ? 1 : 0;
    fill_row(image, r, 13 + inset, 31 - inset);
  }
  // Hull: the deck spans 6 to 38 and narrows by one pixel each side every second row, to 11..33.
  for (int r = 26; r <= 35; ++r) {
    const int inset = (r - 25) / 2;
    fill_row(image, r, 6 + inset, 38 - inset);
  }
  // Three wave arcs side by side, each 11 columns wide, with a gap of one.
  struct Span {
    int row, first, last;
  };
  constexpr Span arc[] = {{36, 3, 7}, {37, 1, 2}, {37, 8, 9}, {38, 0, 1},
                          {38, 9, 10}, {39, 0, 0}, {39, 10, 10}};
  for (int start : {4, 16, 28}) {
    for (const Span& s : arc) fill_row(image, s.row, start + s.first, start + s.last);
  }
}

// A disc 10 pixels across over columns 33 to 42 and rows 6 to 15.
void draw_dot(QImage& image) {
  for (int r = 6; r <= 15; ++r) {
    for (int c = 33; c <= 42; ++c) {
      const double dx = c + 0.5 - 38.0;
      const double dy = r + 0.5 - 11.0;
      if (dx * dx + dy * dy <= 25.0) image.setPixel(c, r, qRgba(0, 0, 0, 255));
    }
  }
}

}  // namespace

QImage tray_image(bool busy) {
  QImage image(kSize, kSize, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  draw_boat(image);
  if (busy) draw_dot(image);
  return image;
}

namespace {

// The boat on a light rounded square of `size` pixels: shown on dark and light backgrounds alike.
// Scaled by whole pixels where it fits at least once, else smoothly.
QImage on_tile(const QImage& boat, int size) {
  QImage out(size, size, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath square;
  const qreal margin = size / 16.0;
  square.addRoundedRect(QRectF(margin, margin, size - 2 * margin, size - 2 * margin), size / 5.0,
                        size / 5.0);
  painter.fillPath(square, QColor(0xf2, 0xee, 0xe4));
  const qreal room = size - 4 * margin;
  const qreal scale = room >= boat.width() ? std::floor(room / boat.width()) : room / boat.width();
  const qreal side = boat.width() * scale;
  painter.setRenderHint(QPainter::SmoothPixmapTransform, scale < 1);
  painter.drawImage(QRectF((size - side) / 2, (size - side) / 2, side, side), boat);
  return out;
}

}  // namespace

// Nothing tints a tray icon on Linux, and panels come dark as often as light: the black boat
// alone would vanish on a dark one.
QIcon tray_icon(bool busy) { return QIcon(QPixmap::fromImage(on_tile(tray_image(busy), kSize))); }

QImage app_icon_image(int size) { return on_tile(tray_image(false), size); }

}  // namespace tarvo::shell
