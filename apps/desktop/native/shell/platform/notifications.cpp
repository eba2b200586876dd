#include "platform/notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace tarvo::shell {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Calls on the session bus that answer into `owner`'s lifetime only.
void call_async(QObject* owner, const QDBusMessage& message,
                std::function<void(QDBusPendingCallWatcher&)> on_reply) {
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                   [on_reply = std::move(on_reply)](QDBusPendingCallWatcher* w) {
                     if (on_reply) on_reply(*w);
                     w->deleteLater();
                   });
}

}  // namespace

QString escape_notification_markup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'&') {
      out += QStringLiteral("&amp;");
    } else if (c == u'<') {
      out += QStringLiteral("&lt;");
    } else if (c == u'>') {
      out += QStringLiteral("&gt;");
    } else {
      out += c;
    }
  }
  return out;
}

DesktopNotifier::DesktopNotifier(QString app_name, QString icon_name)
    : app_name_(std::move(app_name)), icon_name_(std::move(icon_name)),
      calls_(std::make_unique<QObject>()) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::notify(const QString& title, const QString& body) {
  if (!QDBusConnection::sessionBus().isConnected()) return;
  // The server's capabilities are asked each time: notifications are rare, and the server may
  // have been replaced since the last one.
  auto capabilities = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("GetCapabilities"));
  call_async(calls_.get(), capabilities,
             [this, title, body](QDBusPendingCallWatcher& reply_watcher) {
               QDBusPendingReply<QStringList> reply = reply_watcher;
               if (reply.isError()) return;
               // Only the body may carry markup; a summary is plain text to every server.
               const bool markup = reply.value().contains(QStringLiteral("body-markup"));
               auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                             QStringLiteral("Notify"));
               message << app_name_ << uint(0) << icon_name_ << title
                       << (markup ? escape_notification_markup(body) : body) << QStringList()
                       << QVariantMap() << int(-1);
               call_async(calls_.get(), message, nullptr);
             });
}

}  // namespace tarvo::shell
