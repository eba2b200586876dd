#pragma once
// The tray's boat icon: idle, and busy with a dot while transfers run.

#include <QIcon>
#include <QImage>

namespace tarvo::shell {

// 44 x 44 pixels, each opaque black or fully transparent.
QImage tray_image(bool busy);

// The icon for QSystemTrayIcon; needs a QGuiApplication.
QIcon tray_icon(bool busy);

}  // namespace tarvo::shell
