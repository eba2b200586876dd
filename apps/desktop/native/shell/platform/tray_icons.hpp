#pragma once
// The tray's boat icon: idle, and busy with a dot while transfers run; and the program's icon for
// menus and notifications, drawn from it.

#include <QIcon>
#include <QImage>

namespace tarvo::shell {

// 44 x 44 pixels, each opaque black or fully transparent.
QImage tray_image(bool busy);

// The icon for QSystemTrayIcon; needs a QGuiApplication.
QIcon tray_icon(bool busy);

// `size` x `size` pixels: the idle boat, scaled by whole pixels, on a light rounded square so that
// it shows on dark menus too.
QImage app_icon_image(int size);

}  // namespace tarvo::shell
