#pragma once
// One running copy per data folder. The first start listens on a local socket named from its
// data folder; a later start hands its arguments to it and ends. A socket left by a killed copy
// answers nobody and is replaced.

#include "tarvo/base/error.hpp"

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>

class QLocalServer;

namespace tarvo::shell {

// The socket's name: per user (in the runtime folder when there is one) and per data folder.
QString instance_socket_name(const std::filesystem::path& data_dir);

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Outcome { primary, handed_over };

  explicit SingleInstance(QString name);
  ~SingleInstance() override;

  // Hands the arguments to a running copy, else becomes the running copy. Fails only when
  // neither works.
  base::Result<Outcome> claim(const QStringList& arguments);

  // Called on the UI thread for every later start, with its arguments and working directory.
  void on_second_instance(std::function<void(QStringList, QString)> callback) {
    callback_ = std::move(callback);
  }

  // Stops listening, so that a new copy can take over (for a restart).
  void release();

 private:
  void accept_next();

  QString name_;
  QLocalServer* server_ = nullptr;
  std::function<void(QStringList, QString)> callback_;
};

}  // namespace tarvo::shell
