#include "platform/tray_icons.hpp"

#include "fakes/fake_service.hpp"

#include <gtest/gtest.h>

#include <QPainter>
#include <QSystemTrayIcon>

#include <cstdlib>

#include <vector>

namespace tarvo::shell {
namespace {

bool black(const QImage& image, int column, int row) {
  return image.pixel(column, row) == qRgba(0, 0, 0, 255);
}

TEST(TrayIcons, BoatAndBusyDotInOpaqueBlackOnly) {
  const QImage idle = tray_image(false);
  const QImage busy = tray_image(true);
  ASSERT_EQ(idle.size(), QSize(44, 44));
  ASSERT_EQ(busy.size(), QSize(44, 44));
  for (int r = 0; r < 44; ++r) {
    for (int c = 0; c < 44; ++c) {
      for (const QImage* image : {&idle, &busy}) {
        const QRgb p = image->pixel(c, r);
        EXPECT_TRUE(qAlpha(p) == 0 || p == qRgba(0, 0, 0, 255)) << c << "," << r;
      }
      // The busy icon is the idle one plus the dot in the top right corner.
      const bool in_dot_corner = c >= 33 && c <= 42 && r >= 6 && r <= 15;
      if (!in_dot_corner) {
        EXPECT_EQ(black(idle, c, r), black(busy, c, r)) << c << "," << r;
      }
    }
  }
  EXPECT_TRUE(black(idle, 24, 10) && black(idle, 28, 16));   // funnel
  EXPECT_FALSE(black(idle, 23, 10) || black(idle, 29, 16));
  EXPECT_FALSE(black(idle, 13, 17) || black(idle, 31, 25));  // the cabin's cut corners
  EXPECT_TRUE(black(idle, 14, 17) && black(idle, 13, 21));
  EXPECT_TRUE(black(idle, 6, 26) && black(idle, 38, 26));    // deck
  EXPECT_TRUE(black(idle, 11, 35) && black(idle, 33, 35));   // keel
  EXPECT_FALSE(black(idle, 10, 35) || black(idle, 34, 35));
  EXPECT_FALSE(black(idle, 38, 11));
  EXPECT_TRUE(black(busy, 38, 11) && black(busy, 33, 11) && black(busy, 42, 10));
  EXPECT_FALSE(black(busy, 33, 6) || black(busy, 42, 15));   // a disc, not a square

}

// Nothing tints a tray icon on Linux: over a black panel and over a white one the icon stands out,
// and the busy one shows its dot.
TEST(TrayIcons, ShowOnDarkAndLightPanels) {
  auto over = [](QColor panel, bool busy) {
    QImage seen(44, 44, QImage::Format_ARGB32);
    seen.fill(panel);
    QPainter painter(&seen);
    painter.drawPixmap(0, 0, tray_icon(busy).pixmap(44, 44));
    return seen;
  };
  for (QColor panel : {QColor(Qt::black), QColor(Qt::white)}) {
    const QImage seen = over(panel, false);
    int standing_out = 0;
    for (int r = 0; r < 44; ++r)
      for (int c = 0; c < 44; ++c) standing_out += std::abs(qGray(seen.pixel(c, r)) - qGray(panel.rgb())) > 96;
    EXPECT_GT(standing_out, 100) << panel.name().toStdString();
  }
  EXPECT_NE(over(Qt::white, true), over(Qt::white, false));
}

// The shell's tests rely on this: with the fake tray host on the bus, Qt offers a tray over D-Bus,
// a shown icon registers with the host, and a click sent through the host arrives as a trigger.
TEST(TrayHost, FakeHostMakesTheTrayAvailable) {
  auto host = fakes::FakeService::start(fakes::tray_host_program());
  ASSERT_TRUE(host);
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

  QSystemTrayIcon icon(tray_icon(false));
  icon.show();
  const auto registered = host->wait_for("item-registered");
  ASSERT_TRUE(registered);
  EXPECT_FALSE(registered->value("service").toString().isEmpty());

  std::vector<QSystemTrayIcon::ActivationReason> reasons;
  QObject::connect(&icon, &QSystemTrayIcon::activated,
                   [&](QSystemTrayIcon::ActivationReason reason) { reasons.push_back(reason); });
  host->send("Activate 640 790");
  const auto clicked = host->wait_for("clicked");
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(clicked->value("error").isNull()) << clicked->value("error").toString().toStdString();
  EXPECT_EQ(reasons, std::vector{QSystemTrayIcon::Trigger});
}

}  // namespace
}  // namespace tarvo::shell
