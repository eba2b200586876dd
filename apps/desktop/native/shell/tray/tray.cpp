#include "tray/tray.hpp"

#include "platform/tray_icons.hpp"
#include "windows/windows.hpp"

#include <QMenu>

namespace tarvo::shell {

Tray::Tray(Windows& windows, std::function<void()> quit)
    : windows_(windows), quit_(std::move(quit)), menu_(std::make_unique<QMenu>()) {
  status_ = menu_->addAction(QStringLiteral("Tarvo · idle"));
  status_->setObjectName(QStringLiteral("status"));
  status_->setEnabled(false);
  menu_->addSeparator();
  auto* open = menu_->addAction(QStringLiteral("Open Tarvo"));
  open->setObjectName(QStringLiteral("open"));
  menu_->addSeparator();
  auto* quit_item = menu_->addAction(QStringLiteral("Quit Tarvo"));
  quit_item->setObjectName(QStringLiteral("quit"));
  connect(menu_.get(), &QMenu::triggered, this, [this](QAction* a) { handle_menu(a->objectName()); });

  icon_ = new QSystemTrayIcon(tray_icon(false), this);
  icon_->setObjectName(QStringLiteral("main"));
  icon_->setToolTip(QStringLiteral("Tarvo"));
  // The menu opens on the context click only; a left click toggles the popover.
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, &Tray::handle_icon);
  icon_->show();
}

Tray::~Tray() { delete icon_; }

void Tray::set_status(const QString& text, bool busy) {
  status_->setText(text);
  icon_->setToolTip(text);
  icon_->setIcon(tray_icon(busy));
}

void Tray::handle_menu(const QString& id) {
  if (id == QLatin1String("open"))
    windows_.show_popover();
  else if (id == QLatin1String("quit"))
    quit_();
}

void Tray::handle_icon(QSystemTrayIcon::ActivationReason reason) {
  // A click is where the icon is known; a double click is not recorded.
  if (reason != QSystemTrayIcon::DoubleClick) windows_.set_tray_rect(icon_->geometry());
  if (reason == QSystemTrayIcon::Trigger) windows_.toggle_popover();
}

}  // namespace tarvo::shell
