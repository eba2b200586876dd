#pragma once
// What every fake shares: it owns its bus name, serves one object, and reports each call it gets
// as one JSON line on standard output ({"event": "ready"} first), so that a test can wait for it.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>

#include <cstdio>

namespace tarvo::fakes {

inline void report(const QJsonObject& line) {
  const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
  std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Serves `object` at `path` under `service` on the session bus and runs until terminated.
inline int serve(QCoreApplication& app, const QString& service, const QString& path, QObject& object) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  if (!bus.registerObject(path, &object,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties)) {
    std::fprintf(stderr, "could not serve %s\n", qPrintable(path));
    return 1;
  }
  // The name is queued behind an owner that is still leaving (a fake of the previous test), and
  // ready is reported once it is ours.
  QDBusConnectionInterface* names = bus.interface();
  QDBusServiceWatcher watcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange);
  bool announced = false;
  auto announce = [&announced] {
    if (!announced) report({{"event", "ready"}});
    announced = true;
  };
  QObject::connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged,
                   [&announce, own = bus.baseService()](const QString&, const QString&,
                                                        const QString& owner) {
                     if (owner == own) announce();
                   });
  const auto reply = names->registerService(service, QDBusConnectionInterface::QueueService,
                                            QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) {
    std::fprintf(stderr, "could not ask for %s: %s\n", qPrintable(service),
                 qPrintable(reply.error().message()));
    return 1;
  }
  if (reply.value() == QDBusConnectionInterface::ServiceRegistered) announce();
  return app.exec();
}

}  // namespace tarvo::fakes
