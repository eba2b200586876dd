#pragma once
// One window of the program: a web view on a page of the program's own scheme, with its bridge.

#include "windows/window_look.hpp"

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <string>

class QWebEngineProfile;

namespace tarvo::shell {

class PageBridge;
class Windows;

// A page that stays on the program's own scheme: any other navigation is refused (a web link the
// user follows goes to the system browser instead) and no page opens a window of its own.
class GuardedPage final : public QWebEnginePage {
  Q_OBJECT

 public:
  using Opener = std::function<void(const QUrl&)>;
  GuardedPage(QWebEngineProfile* profile, Opener open_outside, QObject* parent);

  static bool is_own_url(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 Q_SIGNALS:
  // Every refused navigation, for the log and for tests.
  void navigation_refused(const QUrl& url);

 private:
  Opener open_outside_;
};

class PageWindow final : public QWebEngineView {
  Q_OBJECT

 public:
  // `target_key` is the drop target of a drop window, empty for the others. The page is not loaded
  // yet: see start_url().
  PageWindow(Windows& windows, QWebEngineProfile* profile, QString label, std::string target_key,
             const QString& path_and_query);

  const QString& label() const { return label_; }
  const std::string& target_key() const { return target_key_; }
  PageBridge& bridge() { return *bridge_; }
  GuardedPage& guarded_page() { return *page_; }
  // The program's page that this window shows.
  const QUrl& start_url() const { return start_url_; }
  // True while the page on show is one of the program's own.
  bool shows_own_page() const;
  // The page's size for its window; a window that grows is moved back onto its screen.
  void set_inner_size(QSize size);
  const WindowLook& look() const { return look_; }
  void set_look(const WindowLook& look);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void keep_on_screen();
  void emit_drag(const char* type, QPointF position, const QStringList& paths);

  Windows& windows_;
  QString label_;
  std::string target_key_;
  QUrl start_url_;
  GuardedPage* page_;
  PageBridge* bridge_;
  WindowLook look_;
};

}  // namespace tarvo::shell
