#pragma once
// The windows' pages load one at a time. Two of the program's pages loading at once in one web
// engine can both stall before their scripts run, for good: the windows stay blank. A page that
// takes longer than a bound lets the next one start anyway.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <utility>

class QWebEngineView;

namespace tarvo::shell {

class PageLoads final : public QObject {
  Q_OBJECT

 public:
  explicit PageLoads(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Loads `url` into `view` once the pages before it have loaded, or at once if none is loading.
  void load(QWebEngineView& view, QUrl url);

 private:
  void next();

  std::deque<std::pair<QPointer<QWebEngineView>, QUrl>> waiting_;
  QPointer<QWebEngineView> loading_;
  QMetaObject::Connection finished_;
  QTimer bound_;
};

}  // namespace tarvo::shell
