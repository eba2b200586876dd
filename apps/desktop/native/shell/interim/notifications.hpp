#pragma once
// Until the platform's notifier lands: notices go to the log.

#include "tarvo/base/log.hpp"

#include <QString>

namespace tarvo::shell {

class DesktopNotifier {
 public:
  DesktopNotifier(QString, QString) {}
  void notify(const QString& title, const QString& body) {
    base::logger("tarvo_desktop::shell")->info("notice: {}: {}", title.toStdString(), body.toStdString());
  }
};

}  // namespace tarvo::shell
