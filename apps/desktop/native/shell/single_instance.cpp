/*
 * Keeps one running copy per data folder through a named local socket. claim first connects as a
 * client; if a listener accepts within a second and the serialized arguments and working directory
 * are written, it reports handed_over. Otherwise it removes any stale socket file, listens and
 * reports primary. Each incoming connection is read once the sender has finished and is passed to
 * the callback set by on_second_instance. release closes and deletes the server so that a new copy
 * can bind the name, and the destructor calls it too.
 */
#include "single_instance.hpp"

#include "shell_log.hpp"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace tarvo::shell {

namespace {
// How long a later start waits for a running copy to accept before it concludes that none is
// there.
constexpr int kConnectTimeoutMs = 1000;
// Also bounds the wait for the disconnect after writing.
constexpr int kWriteTimeoutMs = 2000;
}  // namespace

// The same folder always gives the same name: the path, made weakly canonical where possible, is
// hashed with SHA-256, and the first 24 hex characters name the file, tarvo-<24 hex>.sock.
QString instance_socket_name(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(data_dir, ec);
  // If canonicalisation fails the path is hashed as given, so two spellings of one folder can then
  // yield different names.
  const auto& path = ec ? data_dir : canonical;
  QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(path.string()),
                                             QCryptographicHash::Sha256)
                        .toHex()
                        .left(24);
  QString file = QStringLiteral("tarvo-%1.sock").arg(QString::fromLatin1(hash));
  // The runtime folder is the user's own (mode 0700); elsewhere the socket is limited to the user.
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists())
    return QDir(runtime).filePath(file);
  // Without a usable runtime folder the bare name is returned, and Qt resolves it to its own
  // location.
  return file;
}

SingleInstance::SingleInstance(QString name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() { release(); }

base::Result<SingleInstance::Outcome> SingleInstance::claim(const QStringList& arguments) {
  {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (socket.waitForConnected(kConnectTimeoutMs)) {
      QByteArray message;
      QDataStream out(&message, QIODevice::WriteOnly);
      out << arguments << QDir::currentPath();
      socket.write(message);
      socket.flush();
      // True when the flush emptied the buffer, or when the remainder went out within two seconds.
      bool written = socket.bytesToWrite() == 0 || socket.waitForBytesWritten(kWriteTimeoutMs);
      socket.disconnectFromServer();
      // Waiting for the disconnect ends the stream, which is what lets the running copy see
      // readChannelFinished for a complete message.
      if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWriteTimeoutMs);
      if (written) return Outcome::handed_over;
    }
  }
  // Nobody answered: a socket file left behind by a copy that was killed is removed.
  QLocalServer::removeServer(name_);
  server_ = new QLocalServer(this);
  // Limits the socket file to the user's own access.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_))
    return base::Error::msg("listening on {}: {}", name_.toStdString(), server_->errorString().toStdString());
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_next);
  shell_log()->info("single instance: listening on {}", server_->fullServerName().toStdString());
  return Outcome::primary;
}

void SingleInstance::accept_next() {
  // Drains every pending connection, since one newConnection signal can stand for several.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // The message is read once the sender is done; the arguments are not used.
    connect(socket, &QLocalSocket::readChannelFinished, socket, [this, socket] {
      // Read in the order claim wrote them: arguments first, then the working directory.
      QDataStream in(socket->readAll());
      QStringList arguments;
      QString cwd;
      in >> arguments >> cwd;
      if (callback_) callback_(arguments, cwd);
    });
  }
}

void SingleInstance::release() {
  // Calling release twice, or before claim, does nothing.
  if (!server_) return;
  server_->close();
  delete server_;
  server_ = nullptr;
}

}  // namespace tarvo::shell
