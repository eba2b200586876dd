// A tray host: the StatusNotifierWatcher that Qt looks for before it shows a tray icon over D-Bus.
// Reports {"event": "item-registered", "service": ...} and "item-unregistered" when its owner
// leaves. Clicks arrive as lines on standard input, "Activate X Y", "SecondaryActivate X Y" or
// "ContextMenu X Y" (screen coordinates), and go to the item registered last; each is reported as
// {"event": "clicked", "method": ..., "error": text or null} once the item has answered.

#include "fake_main.hpp"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>
#include <QStringList>

#include <unistd.h>

namespace {

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  Watcher() {
    owners_.setConnection(QDBusConnection::sessionBus());
    owners_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&owners_, &QDBusServiceWatcher::serviceUnregistered, this, &Watcher::owner_gone);
  }

  QStringList items() const { return items_; }

  // One line of standard input: a click for the last registered item.
  void click(const QByteArray& line) {
    const QList<QByteArray> words = line.trimmed().split(' ');
    if (words.size() != 3 || items_.isEmpty()) {
      tarvo::fakes::report({{"event", "clicked"}, {"method", QString::fromUtf8(words.value(0))},
                            {"error", "bad command or no item"}});
      return;
    }
    // An item named by bus name lives at /StatusNotifierItem; one named by path carries it.
    const QString item = items_.back();
    const qsizetype slash = item.indexOf(u'/');
    const QString service = slash < 0 ? item : item.left(slash);
    const QString path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
    const QString method = QString::fromUtf8(words[0]);
    auto call = QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", method);
    call << words[1].toInt() << words[2].toInt();
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [method](QDBusPendingCallWatcher* w) {
      tarvo::fakes::report({{"event", "clicked"},
                            {"method", method},
                            {"error", w->isError() ? QJsonValue(w->error().message())
                                                   : QJsonValue(QJsonValue::Null)}});
      w->deleteLater();
    });
  }
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    // An item may name itself by bus name or by object path on the caller's connection.
    const QString owner = service.startsWith(u'/') ? message().service() : service;
    const QString item = service.startsWith(u'/') ? owner + service : service;
    if (items_.contains(item)) return;
    items_ << item;
    owners_.addWatchedService(owner);
    tarvo::fakes::report({{"event", "item-registered"}, {"service", item}});
    Q_EMIT StatusNotifierItemRegistered(item);
  }
  void RegisterStatusNotifierHost(const QString& service) {
    tarvo::fakes::report({{"event", "host-registered"}, {"service", service}});
  }

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  void owner_gone(const QString& owner) {
    for (auto it = items_.begin(); it != items_.end();) {
      if (*it == owner || it->startsWith(owner + u'/')) {
        const QString item = *it;
        it = items_.erase(it);
        tarvo::fakes::report({{"event", "item-unregistered"}, {"service", item}});
        Q_EMIT StatusNotifierItemUnregistered(item);
      } else {
        ++it;
      }
    }
    owners_.removeWatchedService(owner);
  }

  QStringList items_;
  QDBusServiceWatcher owners_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Watcher watcher;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(chunk, n);
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      watcher.click(pending.left(end));
      pending.remove(0, end + 1);
    }
  });
  return tarvo::fakes::serve(app, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher);
}

#include "fake_tray_host.moc"
