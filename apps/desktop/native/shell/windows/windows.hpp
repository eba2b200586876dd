#pragma once
// The program's windows: the popover (built hidden at start, never destroyed), the settings
// window and one drop window per target key, with the rules that show, hide and toggle them.
// Everything here runs on the UI thread.

#include "tarvo/base/error.hpp"
#include "windows/page_loads.hpp"
#include "windows/popover_state.hpp"
#include "windows/window_look.hpp"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QUrl>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QWebEngineProfile;

namespace tarvo::shell {

class PageWindow;

class Windows final : public QObject {
  Q_OBJECT

 public:
  using Opener = std::function<void(const QUrl&)>;
  Windows(QWebEngineProfile* profile, Opener open_outside);
  ~Windows() override;

  // Builds the popover from the configuration, hidden.
  void create_popover();
  PageWindow* popover() const { return popover_; }
  PageWindow* settings() const;
  PageWindow* drop_window(const std::string& target_key) const;
  // Every window that exists now.
  std::vector<PageWindow*> all() const;
  // The windows with this label; drop windows of different keys may share one.
  std::vector<PageWindow*> with_label(const QString& label) const;

  void show_popover();
  void hide_popover();
  void toggle_popover();
  base::Result<void> show_settings_window();
  base::Result<void> open_drop_window(const std::string& target_key, const QString& title, bool focus);

  // Where the tray icon is, as the tray last told at a click (empty where the tray does not say:
  // the pointer is the anchor then); no placement before the first click.
  void set_tray_rect(QRect rect) { tray_rect_ = rect; }

  // Sends an event to every window's page, or to the windows with a label.
  void emit_all(const QString& event, const QString& payload);
  void emit_to(const QString& label, const QString& event, const QString& payload);

  // The popover's window events: a close request is refused and hides it, and so does a loss of
  // focus. Other windows close normally.
  bool refuses_close(PageWindow& window);
  void on_focus_lost(PageWindow& window);

  void open_outside(const QUrl& url) { if (open_outside_) open_outside_(url); }

 private:
  PageWindow* build(const QString& label, std::string target_key, const QString& path);
  void place_popover_at_tray();
  void set_popover_look(const WindowLook& look);

  QWebEngineProfile* profile_;
  Opener open_outside_;
  PageWindow* popover_ = nullptr;
  QPointer<PageWindow> settings_;
  std::map<std::string, QPointer<PageWindow>> drops_;
  std::optional<QRect> tray_rect_;
  PopoverState popover_state_;
  PageLoads loads_;
  bool hiding_for_tray_ = false;
};

}  // namespace tarvo::shell
