#include "windows/page_window.hpp"

#include "app_config.hpp"
#include "bridge/page_bridge.hpp"
#include "platform/popover_placement.hpp"
#include "qt_text.hpp"
#include "shell_log.hpp"
#include "windows/windows.hpp"

#include <nlohmann/json.hpp>

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QWebChannel>
#include <QWebEngineProfile>

namespace tarvo::shell {

GuardedPage::GuardedPage(QWebEngineProfile* profile, Opener open_outside, QObject* parent)
    : QWebEnginePage(profile, parent), open_outside_(std::move(open_outside)) {}

bool GuardedPage::is_own_url(const QUrl& url) {
  // Both the scheme and the host must match; another host under the same scheme is refused.
  return url.scheme() == qs(kScheme) && url.host() == qs(kHost);
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_own_url(url)) return true;
  shell_log()->warn("navigation refused: {}", url.toString().toStdString());
  // Only a link click in the main frame with an http or https URL is passed outside; all other
  // refused navigations are only logged and signalled.
  if (type == NavigationTypeLinkClicked && is_main_frame &&
      (url.scheme() == "https" || url.scheme() == "http") && open_outside_)
    open_outside_(url);
  Q_EMIT navigation_refused(url);
  return false;
}

// Returning nullptr refuses every request from a page to open a new window or tab.
QWebEnginePage* GuardedPage::createWindow(WebWindowType) { return nullptr; }

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                           int line, const QString& source) {
  auto text = fmt::format("page: {} ({}:{})", message.toStdString(), source.toStdString(), line);
  // Console errors are logged as warnings; every other level is logged at debug.
  if (level == ErrorMessageLevel)
    shell_log()->warn("{}", text);
  else
    shell_log()->debug("{}", text);
}

PageWindow::PageWindow(Windows& windows, QWebEngineProfile* profile, QString label,
                       std::string target_key, const QString& path_and_query)
    : windows_(windows),
      label_(std::move(label)),
      target_key_(std::move(target_key)),
      start_url_(qs(kOrigin) + path_and_query) {
  setObjectName(label_);
  page_ = new GuardedPage(
      profile, [&windows](const QUrl& url) { windows.open_outside(url); }, this);
  setPage(page_);
  bridge_ = new PageBridge(*this);
  // The bridge gets its look before the page loads, so the page's first read already sees it.
  bridge_->set_look(look_json(look_));
  auto* channel = new QWebChannel(page_);
  // Pages reach the bridge through the channel under the name "tarvo".
  channel->registerObject(QStringLiteral("tarvo"), bridge_);
  page_->setWebChannel(channel);
  setAcceptDrops(true);
  setContextMenuPolicy(Qt::NoContextMenu);
}

bool PageWindow::shows_own_page() const { return GuardedPage::is_own_url(page_->url()); }

void PageWindow::set_look(const WindowLook& look) {
  look_ = look;
  bridge_->set_look(look_json(look_));
}

void PageWindow::set_inner_size(QSize size) {
  const QSize before = this->size();
  // With min equal to max, a plain resize would be clamped back to the old size, so both bounds
  // move together.
  if (minimumSize() == maximumSize()) setFixedSize(size);  // a window of fixed size stays so
  else resize(size);
  // Placed once, a window that grows with its page would run off the screen's edge, taking the
  // page's buttons along.
  if (size.width() > before.width() || size.height() > before.height()) keep_on_screen();
}

void PageWindow::keep_on_screen() {
  const QRect frame = frameGeometry();
  // The screen under the frame's centre is used, with the window's own screen as a fallback; with
  // neither, nothing moves.
  QScreen* on = QGuiApplication::screenAt(frame.center());
  if (!on) on = screen();
  if (!on) return;
  const QPoint inside = kept_inside(frame, on->availableGeometry());
  if (inside != frame.topLeft()) move(inside);
}

void PageWindow::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open; Windows has already hidden it.
  if (windows_.refuses_close(*this)) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

void PageWindow::changeEvent(QEvent* event) {
  // Only losing activation is reported; gaining it just goes on to the base class.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) windows_.on_focus_lost(*this);
  QWebEngineView::changeEvent(event);
}

namespace {
// The local files of a drag; empty when it carries none.
QStringList local_paths(const QMimeData* mime) {
  QStringList paths;
  // A null MIME object or one without URLs yields an empty list, and non-file URLs are skipped.
  if (!mime || !mime->hasUrls()) return paths;
  for (const auto& url : mime->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}
}  // namespace

// File drags are the shell's: the page hears of them as "shell://drag-drop" with the paths, which
// a page's own drop event could never give it.
void PageWindow::dragEnterEvent(QDragEnterEvent* event) {
  auto paths = local_paths(event->mimeData());
  // Drags without local files fall through to the web view, so the page's own drag handling still
  // works.
  if (paths.isEmpty()) return QWebEngineView::dragEnterEvent(event);
  event->acceptProposedAction();
  emit_drag("enter", event->position(), paths);
}

void PageWindow::dragMoveEvent(QDragMoveEvent* event) {
  auto paths = local_paths(event->mimeData());
  if (paths.isEmpty()) return QWebEngineView::dragMoveEvent(event);
  event->acceptProposedAction();
  emit_drag("over", event->position(), paths);
}

void PageWindow::dragLeaveEvent(QDragLeaveEvent* event) {
  // A leave event carries no position or paths: x and y are sent as 0 and paths as an empty array.
  emit_drag("leave", {}, {});
  QWebEngineView::dragLeaveEvent(event);
}

void PageWindow::dropEvent(QDropEvent* event) {
  auto paths = local_paths(event->mimeData());
  if (paths.isEmpty()) return QWebEngineView::dropEvent(event);
  event->acceptProposedAction();
  emit_drag("drop", event->position(), paths);
}

void PageWindow::emit_drag(const char* type, QPointF position, const QStringList& paths) {
  // Physical pixels, as the page divides by its device pixel ratio.
  const double ratio = devicePixelRatioF();
  // ordered_json keeps the keys in insertion order: type, x, y, paths.
  nlohmann::ordered_json payload;
  payload["type"] = type;
  payload["x"] = position.x() * ratio;
  payload["y"] = position.y() * ratio;
  auto list = nlohmann::ordered_json::array();
  // toStdString yields UTF-8, so non-ASCII paths reach the page as UTF-8 JSON strings.
  for (const auto& p : paths) list.push_back(p.toStdString());
  payload["paths"] = list;
  Q_EMIT bridge_->event(QStringLiteral("shell://drag-drop"), QString::fromStdString(payload.dump()));
}

}  // namespace tarvo::shell
