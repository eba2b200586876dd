#pragma once
// Starting the fakes from a test and reading what they report. Waiting runs the caller's event
// loop, so that the code under test can make and answer its own asynchronous calls meanwhile.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarvo::fakes {

// The fakes built in the tree.
QString tray_host_program();
QString notifications_program();
QString file_manager_program();
// A folder holding a stand-in xdg-open (see bin/xdg-open), to put first on PATH.
QString fake_bin_dir();

class FakeService {
 public:
  // Starts `program` and waits until it owns its bus name; none when it could not.
  static std::unique_ptr<FakeService> start(const QString& program, const QStringList& arguments = {});
  ~FakeService();

  // Writes one line to the fake's standard input (the tray host reads clicks there).
  void send(const QByteArray& line);

  // The next reported line whose "event" is `event`, skipping others; none within the time-out.
  std::optional<QJsonObject> wait_for(const QString& event, int timeout_ms = 10000);

 private:
  FakeService() = default;
  std::optional<QJsonObject> next_line(int timeout_ms);

  QProcess process_;
  QByteArray buffer_;
};

}  // namespace tarvo::fakes
