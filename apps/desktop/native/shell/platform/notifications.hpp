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
  QString icon_name_;
  // Owns the pending D-Bus calls, so that none answers into a destroyed notifier.
  std::unique_ptr<QObject> calls_;
};

// `&`, `<` and `>` as markup entities: how plain text reaches a server that reads markup.
QString escape_notification_markup(const QString& text);

}  // namespace tarvo::shell
