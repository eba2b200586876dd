// A tray host: the StatusNotifierWatcher that Qt looks for before it shows a tray icon over D-Bus.
// Reports {"event": "item-registered", "service": ...} and "item-unregistered" when its owner
// leaves.

#include "fake_main.hpp"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QStringList>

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
  return tarvo::fakes::serve(app, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher);
}

#include "fake_tray_host.moc"
