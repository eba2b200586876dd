// A tray host: the StatusNotifierWatcher that Qt looks for before it shows a tray icon over D-Bus.
// Reports {"event": "item-registered", "service": ...} and "item-unregistered" when its owner
// leaves. Clicks arrive as lines on standard input, "Activate X Y", "SecondaryActivate X Y" or
// "ContextMenu X Y" (screen coordinates), and go to the item registered last; each is reported as
// {"event": "clicked", "method": ..., "error": text or null} once the item has answered. The line
// "MenuClick LABEL" clicks the item's menu entry of that label, as a host's menu does, and reports
// {"event": "menu-clicked", "label": ..., "error": text or null}.

#include "fake_main.hpp"

#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>
#include <QStringList>

#include <unistd.h>

namespace {

// The id of the entry labelled `label` in a com.canonical.dbusmenu layout, (ia{sv}av) nested;
// -1 when there is none.
int find_entry(const QDBusArgument& layout, const QString& label) {
  int id = 0;
  QVariantMap properties;
  int found = -1;
  layout.beginStructure();
  layout >> id >> properties;
  if (properties.value(QStringLiteral("label")).toString().remove(u'&') == label) found = id;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant child;
    layout >> child;
    const int in_child = find_entry(child.variant().value<QDBusArgument>(), label);
    if (found < 0) found = in_child;
  }
  layout.endArray();
  layout.endStructure();
  return found;
}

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
    if (line.startsWith("MenuClick ")) return menu_click(QString::fromUtf8(line.mid(10).trimmed()));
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
  // Finds the entry in the item's exported menu and sends it the click event.
  void menu_click(const QString& label) {
    auto report = [&](const QString& error) {
      tarvo::fakes::report({{"event", "menu-clicked"}, {"label", label},
                            {"error", error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(error)}});
    };
    if (items_.isEmpty()) return report("no item");
    const QString item = items_.back();
    const qsizetype slash = item.indexOf(u'/');
    const QString service = slash < 0 ? item : item.left(slash);
    const QString path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
    QDBusInterface properties(service, path, "org.freedesktop.DBus.Properties");
    QDBusReply<QDBusVariant> menu = properties.call("Get", "org.kde.StatusNotifierItem", "Menu");
    if (!menu.isValid()) return report(menu.error().message());
    const auto menu_path = menu.value().variant().value<QDBusObjectPath>().path();
    QDBusInterface dbusmenu(service, menu_path, "com.canonical.dbusmenu");
    QDBusMessage layout = dbusmenu.call("GetLayout", 0, -1, QStringList{QStringLiteral("label")});
    if (layout.type() == QDBusMessage::ErrorMessage) return report(layout.errorMessage());
    if (layout.arguments().size() < 2) return report("no layout");
    const int id = find_entry(layout.arguments().at(1).value<QDBusArgument>(), label);
    if (id < 0) return report("no entry of that label");
    // Sent without waiting: an entry that ends the program never answers.
    auto event = QDBusMessage::createMethodCall(service, menu_path, "com.canonical.dbusmenu", "Event");
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
    report(QDBusConnection::sessionBus().send(event) ? QString() : QStringLiteral("not sent"));
  }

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
