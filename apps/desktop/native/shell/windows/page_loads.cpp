/*
 * Queues page loads and starts each one only once the previous one has finished, its view is
 * destroyed, or the bound timer fires.
 */
#include "windows/page_loads.hpp"

#include <QWebEngineView>

namespace tarvo::shell {

PageLoads::PageLoads(std::chrono::milliseconds bound) {
  bound_.setSingleShot(true);
  bound_.setInterval(bound);
  // The timeout gives up on waiting, not on the load itself; the slow page keeps loading while the
  // next one starts.
  connect(&bound_, &QTimer::timeout, this, [this] {
    loading_.clear();
    next();
  });
}

void PageLoads::load(QWebEngineView& view, QUrl url) {
  waiting_.emplace_back(&view, std::move(url));
  next();
}

void PageLoads::next() {
  if (loading_) return;
  // Otherwise a later reload of the previous view would clear loading_ for another view, and two
  // loads could overlap.
  disconnect(finished_);
  bound_.stop();
  while (!waiting_.empty()) {
    auto [view, url] = std::move(waiting_.front());
    waiting_.pop_front();
    if (!view) continue;  // closed before its turn
    loading_ = view;
    // Whatever the result; a view closed while loading ends its load too.
    finished_ = connect(view, &QWebEngineView::loadFinished, this, [this] {
      loading_.clear();
      next();
    });
    // loading_ is a QPointer, so it is already null when this runs, and next() can proceed.
    connect(view, &QObject::destroyed, this, [this] { next(); }, Qt::SingleShotConnection);
    bound_.start();
    view->load(url);
    return;
  }
}

}  // namespace tarvo::shell
