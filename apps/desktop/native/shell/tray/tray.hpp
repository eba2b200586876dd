#pragma once
// The tray icon "main" and its menu: "status" (a line of text), "open" and "quit".

#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace tarvo::shell {

class Windows;

class Tray final : public QObject {
  Q_OBJECT

 public:
  // `quit` ends the program with status 0.
  Tray(Windows& windows, std::function<void()> quit);
  ~Tray() override;

  // The status line and the tooltip take the text; the icon shows whether transfers run. While
  // the menu is open the icon has no tooltip.
  void set_status(const QString& text, bool busy);
  // The handlers of the menu's items and of the icon's events.
  void handle_menu(const QString& id);
  void handle_icon(QSystemTrayIcon::ActivationReason reason);

  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }

 private:
  void set_menu_open(bool open);

  Windows& windows_;
  std::function<void()> quit_;
  std::unique_ptr<QMenu> menu_;
  QAction* status_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  QString tooltip_ = QStringLiteral("Tarvo");
  bool menu_open_ = false;
};

}  // namespace tarvo::shell
