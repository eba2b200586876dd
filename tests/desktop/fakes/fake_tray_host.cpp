// A tray host: the StatusNotifierWatcher that Qt looks for before it shows a tray icon over D-Bus.
// Reports {"event": "item-registered", "service": ...} and "item-unregistered" when its owner
// leaves. Clicks arrive as lines on standard input, "Activate X Y", "SecondaryActivate X Y" or
// "ContextMenu X Y" (screen coordinates), and go to the item registered last; each is reported as
// {"event": "clicked", "method": ..., "error": text or null} once the item has answered. The line
// "MenuClick LABEL" clicks the item's menu entry of that label, as a host's menu does, and reports
// {"event": "menu-clicked", "label": ..., "error": text or null}. "MenuOpen" and "MenuClose" tell
// the item that the host shows or closes its menu ({"event": "menu-opened" or "menu-closed",
// "error": ...}); "ToolTip" reports the tooltip the host would show, {"event": "tooltip", "title"}.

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

#include <utility>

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
    if (line.trimmed() == "MenuOpen") return menu_shown(true);
    if (line.trimmed() == "MenuClose") return menu_shown(false);
    if (line.trimmed() == "ToolTip") return tool_tip();
    const QList<QByteArray> words = line.trimmed().split(' ');
    if (words.size() != 3 || items_.isEmpty()) {
      tarvo::fakes::report({{"event", "clicked"}, {"method", QString::fromUtf8(words.value(0))},
                            {"error", "bad command or no item"}});
      return;
    }
    const auto [service, path] = item_address();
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
  // The bus name and object path of the item registered last: one named by bus name lives at
  // /StatusNotifierItem, one named by path carries it.
  std::pair<QString, QString> item_address() const {
    const QString item = items_.back();
    const qsizetype slash = item.indexOf(u'/');
    return {slash < 0 ? item : item.left(slash),
            slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash)};
  }

  QDBusVariant item_property(const QString& name, QString& error) const {
    const auto [service, path] = item_address();
    QDBusInterface properties(service, path, "org.freedesktop.DBus.Properties");
    QDBusReply<QDBusVariant> value = properties.call("Get", "org.kde.StatusNotifierItem", name);
    if (!value.isValid()) error = value.error().message();
    return value.isValid() ? value.value() : QDBusVariant();
  }

  // The path of the item's exported menu; empty with `error` set when there is none.
  QString menu_path(QString& error) const {
    return item_property(QStringLiteral("Menu"), error).variant().value<QDBusObjectPath>().path();
  }

  // Tells the item that its menu opens (AboutToShow of the root) or closes (its "closed" event).
  void menu_shown(bool open) {
    const QString event = open ? QStringLiteral("menu-opened") : QStringLiteral("menu-closed");
    QString error = items_.isEmpty() ? QStringLiteral("no item") : QString();
    const QString path = error.isEmpty() ? menu_path(error) : QString();
    if (!error.isEmpty()) return tarvo::fakes::report({{"event", event}, {"error", error}});
    auto call = QDBusMessage::createMethodCall(item_address().first, path, "com.canonical.dbusmenu",
                                               open ? "AboutToShow" : "Event");
    if (open)
      call << 0;
    else
      call << 0 << QStringLiteral("closed") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
    auto* pending =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [event](QDBusPendingCallWatcher* w) {
      tarvo::fakes::report({{"event", event},
                            {"error", w->isError() ? QJsonValue(w->error().message())
                                                   : QJsonValue(QJsonValue::Null)}});
      w->deleteLater();
    });
  }

  // The ToolTip property, (icon name, pixmaps, title, text); the host shows its title.
  void tool_tip() {
    QString error = items_.isEmpty() ? QStringLiteral("no item") : QString();
    const QDBusVariant value =
        error.isEmpty() ? item_property(QStringLiteral("ToolTip"), error) : QDBusVariant();
    if (!error.isEmpty()) return tarvo::fakes::report({{"event", "tooltip"}, {"error", error}});
    const auto tip = value.variant().value<QDBusArgument>();
    QString icon;
    QString title;
    QString text;
    tip.beginStructure();
    tip >> icon;
    tip.beginArray();
    while (!tip.atEnd()) {
      int width = 0;
      int height = 0;
      QByteArray pixels;
      tip.beginStructure();
      tip >> width >> height >> pixels;
      tip.endStructure();
    }
    tip.endArray();
    tip >> title >> text;
    tip.endStructure();
    tarvo::fakes::report(
        {{"event", "tooltip"}, {"title", title}, {"error", QJsonValue(QJsonValue::Null)}});
  }

  // Finds the entry in the item's exported menu and sends it the click event.
  void menu_click(const QString& label) {
    auto report = [&](const QString& error) {
      tarvo::fakes::report({{"event", "menu-clicked"}, {"label", label},
                            {"error", error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(error)}});
    };
    if (items_.isEmpty()) return report("no item");
    QString error;
    const QString menu = menu_path(error);
    if (!error.isEmpty()) return report(error);
    const QString service = item_address().first;
    QDBusInterface dbusmenu(service, menu, "com.canonical.dbusmenu");
    QDBusMessage layout = dbusmenu.call("GetLayout", 0, -1, QStringList{QStringLiteral("label")});
    if (layout.type() == QDBusMessage::ErrorMessage) return report(layout.errorMessage());
    if (layout.arguments().size() < 2) return report("no layout");
    const int id = find_entry(layout.arguments().at(1).value<QDBusArgument>(), label);
    if (id < 0) return report("no entry of that label");
    // Sent without waiting: an entry that ends the program never answers.
    auto event = QDBusMessage::createMethodCall(service, menu, "com.canonical.dbusmenu", "Event");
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
