#pragma once
// Desktop notifications over the freedesktop notification service on the session bus.

#include <QString>

#include <memory>

class QObject;

namespace tarvo::shell {

class DesktopNotifier {
 public:
  DesktopNotifier(QString app_name, QString icon_name);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Shows one notification; returns at once. Title and body are plain text (file names, other
  // people's names); the body is escaped when the server reads it as markup. A missing or failing
  // server drops the notification without a message. Call on the UI thread.
  void notify(const QString& title, const QString& body);

 private:
  QString app_name_;
  QString icon_name_;  // resolved at each notification, as icons may be installed meanwhile
  // Owns the pending D-Bus calls, so that none answers into a destroyed notifier.
  std::unique_ptr<QObject> calls_;
};

// `&`, `<` and `>` as markup entities: how plain text reaches a server that reads markup.
QString escape_notification_markup(const QString& text);

// The icon a notification names. The server looks a name up in the icon themes of the data
// folders; where none holds an icon of that name (the program run from its build folder), the
// program's icon is drawn into the user's cache folder and named by its file URI instead. The
// name itself where even that fails.
QString notification_icon(const QString& icon_name);

}  // namespace tarvo::shell
