#include "platform/notifications.hpp"

#include "platform/tray_icons.hpp"

#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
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

// An icon of that name in the hicolor theme of a data folder, at any size, or among the old
// pixmaps, as notification servers look for them.
bool theme_has_icon(const QString& icon_name) {
  const auto data_dirs = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
  for (const QString& dir : data_dirs) {
    const QDir hicolor(dir + QStringLiteral("/icons/hicolor"));
    for (const QString& size : hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      for (const char* ext : {".png", ".svg"}) {
        if (QFileInfo::exists(hicolor.filePath(size + QStringLiteral("/apps/") + icon_name + ext))) return true;
      }
    }
    if (QFileInfo::exists(dir + QStringLiteral("/pixmaps/") + icon_name + QStringLiteral(".png"))) return true;
  }
  return false;
}

constexpr int kDrawnIconSize = 64;

}  // namespace

QString notification_icon(const QString& icon_name) {
  if (theme_has_icon(icon_name)) return icon_name;
  const QString folder =
      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + u'/' + icon_name;
  const QString file = folder + u'/' + icon_name + QStringLiteral(".png");
  if (!QFileInfo::exists(file)) {
    // Written whole or not at all: another copy of the program may be reading it.
    QSaveFile out(file);
    if (!QDir().mkpath(folder) || !out.open(QIODevice::WriteOnly) ||
        !app_icon_image(kDrawnIconSize).save(&out, "PNG") || !out.commit())
      return icon_name;
  }
  return QUrl::fromLocalFile(file).toString();
}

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
               message << app_name_ << uint(0) << notification_icon(icon_name_) << title
                       << (markup ? escape_notification_markup(body) : body) << QStringList()
                       << QVariantMap() << int(-1);
               call_async(calls_.get(), message, nullptr);
             });
}

}  // namespace tarvo::shell
