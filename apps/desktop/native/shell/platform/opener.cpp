#include "platform/opener.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <system_error>

namespace tarvo::shell {

namespace fs = std::filesystem;

namespace {

// Bounds the wait for a file manager that the bus has to start first.
constexpr int kShowItemsTimeoutMs = 5000;

// Local file names are bytes; Qt decodes them as it does its own.
QString qstring_of(const fs::path& path) { return QFile::decodeName(path.c_str()); }

// A text with a scheme of two letters or more is a URL; anything else is a local path. A web URL
// stays one even when it does not parse, so that it is never taken for a file here.
bool is_url(std::string_view text) {
  if (text.starts_with("https://") || text.starts_with("http://")) return true;
  if (text.empty() || text.front() == '/') return false;
  const QUrl url(QString::fromUtf8(text.data(), qsizetype(text.size())), QUrl::TolerantMode);
  return url.isValid() && url.scheme().size() > 1;
}

base::Result<void> open_url(const QUrl& url, std::string_view shown) {
  if (!QDesktopServices::openUrl(url)) {
    return base::Error::msg("no program could open {}", shown);
  }
  return base::Ok{};
}

// No file manager showed it: the folder that holds it, without the selection.
base::Result<void> open_folder_of(const fs::path& resolved, const QString& refused) {
  auto opened = open_url(QUrl::fromLocalFile(qstring_of(resolved.parent_path())),
                         resolved.parent_path().string());
  if (!opened) {
    return base::Error::msg("could not show {} ({}), nor open its folder", resolved.string(),
                            refused.toStdString());
  }
  return base::Ok{};
}

// Asks the file manager to show the item; `answered` gets nothing on success, else why not. The
// call does not wait: the answer comes through the event loop of the calling thread.
void show_items(const QString& uri, std::function<void(std::optional<QString>)> answered) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return answered(QStringLiteral("no session bus"));
  auto call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{uri} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs),
                                              QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [answered = std::move(answered)](QDBusPendingCallWatcher* w) {
                     if (w->isError())
                       answered(w->error().message());
                     else
                       answered(std::nullopt);
                     w->deleteLater();
                   });
}

}  // namespace

base::Result<void> open_with_system(std::string_view url_or_path) {
  if (is_url(url_or_path)) {
    return open_url(QUrl(QString::fromUtf8(url_or_path.data(), qsizetype(url_or_path.size())),
                         QUrl::TolerantMode),
                    url_or_path);
  }
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(url_or_path), ec);
  if (ec || !fs::exists(path, ec)) return base::Error::msg("{} does not exist", url_or_path);
  return open_url(QUrl::fromLocalFile(qstring_of(path)), url_or_path);
}

base::Result<void> reveal_in_file_manager(const fs::path& path,
                                          std::function<void(base::Result<void>)> done) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::Error::msg("cannot find {}: {}", path.string(), ec.message());

  show_items(QUrl::fromLocalFile(qstring_of(resolved)).toString(QUrl::FullyEncoded),
             [resolved, done = std::move(done)](std::optional<QString> refused) {
               auto shown = refused ? open_folder_of(resolved, *refused) : base::Result<void>(base::Ok{});
               if (done) done(std::move(shown));
             });
  return base::Ok{};
}

}  // namespace tarvo::shell
