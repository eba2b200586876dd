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
  connect(menu_.get(), &QMenu::triggered, this, [this](QAction* a) {
    set_menu_open(false);
    handle_menu(a->objectName());
  });
  // A tray host may keep the tooltip up while the menu opens at the pointer, over its first
  // entries: there is no tooltip while the menu is open.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { set_menu_open(true); });
  connect(menu_.get(), &QMenu::aboutToHide, this, [this] { set_menu_open(false); });

  icon_ = new QSystemTrayIcon(tray_icon(false), this);
  icon_->setObjectName(QStringLiteral("main"));
  icon_->setToolTip(tooltip_);
  // The menu opens on the context click only; a left click toggles the popover.
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, &Tray::handle_icon);
  icon_->show();
}

Tray::~Tray() { delete icon_; }

void Tray::set_status(const QString& text, bool busy) {
  status_->setText(text);
  tooltip_ = text;
  if (!menu_open_) icon_->setToolTip(text);
  icon_->setIcon(tray_icon(busy));
}

void Tray::set_menu_open(bool open) {
  if (open == menu_open_) return;
  menu_open_ = open;
  icon_->setToolTip(open ? QString() : tooltip_);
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
  // A host that never tells the menu closed still gets the tooltip back at the next click.
  if (reason != QSystemTrayIcon::Context) set_menu_open(false);
  if (reason == QSystemTrayIcon::Trigger) windows_.toggle_popover();
}

}  // namespace tarvo::shell
