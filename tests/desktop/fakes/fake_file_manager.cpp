// A file manager that reports every ShowItems, ShowFolders and ShowItemProperties call as
// {"event": NAME, "uris": [...], "startup_id": ...}; with --fail it refuses each one with an error.

#include "fake_main.hpp"

#include <QDBusContext>
#include <QDBusError>
#include <QJsonArray>
#include <QStringList>

namespace {

// Serves the FileManager1 calls; each call is only reported, and nothing is shown.
class FileManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  explicit FileManager(bool fail) : fail_(fail) {}

 public Q_SLOTS:
  void ShowItems(const QStringList& uris, const QString& startup_id) {
    answer("ShowItems", uris, startup_id);
  }
  void ShowFolders(const QStringList& uris, const QString& startup_id) {
    answer("ShowFolders", uris, startup_id);
  }
  void ShowItemProperties(const QStringList& uris, const QString& startup_id) {
    answer("ShowItemProperties", uris, startup_id);
  }

 private:
  // Reports first, so a test sees the call even with --fail; sendErrorReply from QDBusContext then
  // replaces the slot's empty reply with a Failed error.
  void answer(const char* call, const QStringList& uris, const QString& startup_id) {
    tarvo::fakes::report({{"event", call},
                          {"uris", QJsonArray::fromStringList(uris)},
                          {"startup_id", startup_id}});
    if (fail_) sendErrorReply(QDBusError::Failed, "the file manager cannot show these items");
  }

  bool fail_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // --fail may appear anywhere among the arguments.
  FileManager manager(app.arguments().contains("--fail"));
  return tarvo::fakes::serve(app, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             manager);
}

#include "fake_file_manager.moc"
