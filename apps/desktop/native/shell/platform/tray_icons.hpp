#pragma once
// The tray's boat icon: idle, and busy with a dot while transfers run; and the program's icon for
// menus and notifications, drawn from it.

#include <QIcon>
#include <QImage>

namespace tarvo::shell {

// 44 x 44 pixels, each opaque black or fully transparent.
QImage tray_image(bool busy);

// The icon for QSystemTrayIcon: the image on the program's light tile, so that it shows on dark
// panels too; needs a QGuiApplication.
QIcon tray_icon(bool busy);

// `size` x `size` pixels: the idle boat on the light tile, for menus, title bars and
// notifications.
QImage app_icon_image(int size);

}  // namespace tarvo::shell
