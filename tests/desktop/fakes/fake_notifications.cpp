// A notification server that reports every notification it is sent as
// {"event": "notify", "app_name", "replaces_id", "app_icon", "summary", "body", "actions",
// "expire_timeout"}. It advertises "body-markup" unless started with --no-body-markup.

#include "fake_main.hpp"

#include <QJsonArray>
#include <QStringList>
#include <QVariantMap>

namespace {

class Server : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Server(bool body_markup) : body_markup_(body_markup) {}

 public Q_SLOTS:
  // "body" is always listed; "body-markup" is listed only when the fake was started without
  // --no-body-markup.
  QStringList GetCapabilities() {
    QStringList capabilities{"body"};
    if (body_markup_) capabilities << "body-markup";
    return capabilities;
  }

  // hints are accepted so that the signature matches Notify, but they are neither reported nor
  // used.
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expire_timeout) {
    Q_UNUSED(hints);
    // A nonzero replaces_id is returned unchanged and leaves the counter alone; otherwise the
    // counter is advanced first, so fresh notifications get 1, 2, 3 in turn, and replacing 5
    // returns 5.
    const uint id = replaces_id != 0 ? replaces_id : ++last_id_;
    tarvo::fakes::report({{"event", "notify"},
                          {"app_name", app_name},
                          {"replaces_id", qint64(replaces_id)},
                          {"app_icon", app_icon},
                          {"summary", summary},
                          {"body", body},
                          {"actions", QJsonArray::fromStringList(actions)},
                          {"expire_timeout", expire_timeout}});
    return id;
  }

  // Closing only emits the NotificationClosed signal; no notification state is kept.
  void CloseNotification(uint id) { Q_EMIT NotificationClosed(id, 3); }

  // QtDBus sends the three reference parameters back as further output arguments after the
  // returned name.
  QString GetServerInformation(QString& vendor, QString& version, QString& spec_version) {
    vendor = "tarvo tests";
    version = "1";
    spec_version = "1.2";
    return "fake notifications";
  }

 Q_SIGNALS:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& action_key);

 private:
  bool body_markup_;
  uint last_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Body markup is on unless --no-body-markup is among the arguments.
  Server server(!app.arguments().contains("--no-body-markup"));
  return tarvo::fakes::serve(app, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             server);
}

#include "fake_notifications.moc"
