/*
 * Starts a fake as a child process and reads the JSON lines it writes on standard output. start
 * returns a fake only once the child has reported "ready". wait_for skips lines until one has the
 * wanted event, and next_line gathers output into complete lines while a nested event loop keeps
 * the caller's other work running. The destructor stops the child.
 */
#include "fake_service.hpp"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

namespace tarvo::fakes {

// Program paths come from build-time macros.
QString tray_host_program() { return QStringLiteral(TARVO_FAKE_TRAY_HOST); }
QString notifications_program() { return QStringLiteral(TARVO_FAKE_NOTIFICATIONS); }
QString file_manager_program() { return QStringLiteral(TARVO_FAKE_FILE_MANAGER); }
QString fake_bin_dir() { return QStringLiteral(TARVO_FAKE_BIN_DIR); }

// Uses new because the constructor is private; returns null when the process does not start within
// 10 s or never reports ready.
std::unique_ptr<FakeService> FakeService::start(const QString& program, const QStringList& arguments) {
  std::unique_ptr<FakeService> fake(new FakeService);
  // Standard error is forwarded to the test's own, and standard output is kept for the JSON lines.
  fake->process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  fake->process_.start(program, arguments);
  if (!fake->process_.waitForStarted(10000)) return nullptr;
  if (!fake->wait_for(QStringLiteral("ready"))) return nullptr;
  return fake;
}

// Asks the child to terminate, and kills it if it has not exited within 5 s.
FakeService::~FakeService() {
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

void FakeService::send(const QByteArray& line) {
  process_.write(line + '\n');
  process_.waitForBytesWritten(5000);
}

std::optional<QJsonObject> FakeService::wait_for(const QString& event, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (!deadline.hasExpired()) {
    // Every line read comes out of one shared deadline, so lines of other events cannot stretch
    // the time-out.
    auto line = next_line(int(deadline.remainingTime()));
    if (!line) return std::nullopt;
    if (line->value("event").toString() == event) return line;
  }
  return std::nullopt;
}

std::optional<QJsonObject> FakeService::next_line(int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  for (;;) {
    // buffer_ keeps a partial line between calls until its newline arrives.
    buffer_ += process_.readAllStandardOutput();
    const qsizetype end = buffer_.indexOf('\n');
    if (end >= 0) {
      const QByteArray line = buffer_.left(end);
      buffer_.remove(0, end + 1);
      // A line that is not a JSON object yields an empty object, which matches no event.
      return QJsonDocument::fromJson(line).object();
    }
    // With no complete line, a stopped process or an expired deadline yields none.
    if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return std::nullopt;
    // The nested loop wakes on new output, on the child exiting or at the deadline, and then the
    // buffer is read again.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
    QObject::connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
    timer.start(int(deadline.remainingTime()));
    loop.exec();
  }
}

}  // namespace tarvo::fakes
