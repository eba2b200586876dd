#include "windows/windows.hpp"

#include "app_config.hpp"
#include "bridge/page_bridge.hpp"
#include "platform/desktop_capabilities.hpp"
#include "platform/popover_placement.hpp"
#include "qt_text.hpp"
#include "shell_log.hpp"
#include "windows/page_window.hpp"
#include "windows/window_keys.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScopedValueRollback>
#include <QScreen>

namespace tarvo::shell {

namespace {

// A window manager, where one runs, draws the frame and title bar of the settings and drop
// windows; without one the page draws its own.
void follow_window_manager(PageWindow& w) {
  WindowLook look = w.look();
  look.system_frame = window_manager_frames_windows();
  w.set_look(look);
}

void center_on_screen(QWidget& w) {
  QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = w.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  w.move(frame.topLeft());
}
}  // namespace

Windows::Windows(QWebEngineProfile* profile, Opener open_outside)
    : profile_(profile), open_outside_(std::move(open_outside)) {}

Windows::~Windows() {
  for (auto* w : all()) delete w;
}

PageWindow* Windows::build(const QString& label, std::string target_key, const QString& path) {
  auto* w = new PageWindow(*this, profile_, label, std::move(target_key), path);
  loads_.load(*w, w->start_url());
  return w;
}

void Windows::create_popover() {
  popover_ = build(qs(kPopover.label), {}, qs(kPopover.path_and_query));
  popover_->setWindowTitle(qs(kPopoverTitle));
  // Borderless, on top, out of the taskbar, without a shadow, on a transparent background.
  popover_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::NoDropShadowWindowHint);
  popover_->setAttribute(Qt::WA_TranslucentBackground);
  popover_->setFixedSize(kPopover.width, kPopover.height);
  // The native window now, so that its surface's format says whether it has an alpha channel.
  popover_->winId();
  WindowLook look;
  look.system_frame = false;
  look.see_through = window_can_be_see_through(popover_->windowHandle());
  look.nub_offset = kPopover.width / 2;
  set_popover_look(look);
}

void Windows::set_popover_look(const WindowLook& look) {
  popover_->set_look(look);
  // The web view's own background follows: only a change of it clears what an opaque page left
  // in the window, which would otherwise stay behind a margin now transparent.
  popover_->page()->setBackgroundColor(look.see_through ? QColor(Qt::transparent) : QColor(Qt::white));
}

PageWindow* Windows::settings() const { return settings_.data(); }

PageWindow* Windows::drop_window(const std::string& target_key) const {
  auto it = drops_.find(target_key);
  return it == drops_.end() ? nullptr : it->second.data();
}

std::vector<PageWindow*> Windows::all() const {
  std::vector<PageWindow*> out;
  if (popover_) out.push_back(popover_);
  if (settings_) out.push_back(settings_);
  for (const auto& [key, w] : drops_)
    if (w) out.push_back(w);
  return out;
}

std::vector<PageWindow*> Windows::with_label(const QString& label) const {
  std::vector<PageWindow*> out;
  for (auto* w : all())
    if (w->label() == label) out.push_back(w);
  return out;
}

void Windows::show_popover() {
  if (!popover_) return;
  if (popover_->isVisible()) {
    popover_->activateWindow();
    return;
  }
  toggle_popover();
}

void Windows::hide_popover() {
  if (!popover_) return;
  popover_->hide();
  popover_state_.record_hide();
}

void Windows::toggle_popover() {
  if (!popover_) return;
  const bool recent = popover_state_.recently_hidden(std::chrono::milliseconds(kRecentHideMs));
  // These hides are the tray's and are not recorded, also not by the loss of focus they cause.
  if (popover_->isVisible()) {
    QScopedValueRollback quiet(hiding_for_tray_, true);
    popover_->hide();
    shell_log()->debug("popover hidden by the tray");
    return;
  }
  if (recent) {
    QScopedValueRollback quiet(hiding_for_tray_, true);
    popover_->hide();
    return;
  }
  place_popover_at_tray();
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
  emit_to(qs(kPopover.label), QStringLiteral("tarvo://popover-shown"), QStringLiteral("null"));
  shell_log()->debug("popover shown at {},{}", popover_->x(), popover_->y());
}

void Windows::place_popover_at_tray() {
  // The page learns before the window shows: where its nub points, and whether the desktop shows
  // through around its panel now (a compositor may have started or stopped since the last time).
  WindowLook look = popover_->look();
  look.see_through = window_can_be_see_through(popover_->windowHandle());
  // Before any tray click the popover keeps its place.
  if (!tray_rect_) {
    shell_log()->debug("popover placement: Tray position not set");
  } else {
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(tray_rect_->isEmpty() ? pointer : tray_rect_->center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect available = screen ? screen->availableGeometry() : QRect();
    const auto placed = place_popover(*tray_rect_, pointer, popover_->frameGeometry().size(), available);
    popover_->move(placed.position);
    look.nub = placed.nub;
    look.nub_offset = placed.nub_offset;
  }
  set_popover_look(look);
}

base::Result<void> Windows::show_settings_window() {
  if (settings_) {
    follow_window_manager(*settings_);
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
    return {};
  }
  auto* w = build(qs(kSettings.label), {}, qs(kSettings.path_and_query));
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(qs(kSettingsTitle));
  w->setMinimumSize(kSettingsMinWidth, kSettingsMinHeight);
  w->resize(kSettings.width, kSettings.height);
  follow_window_manager(*w);
  settings_ = w;
  w->show();
  w->activateWindow();
  center_on_screen(*w);
  return {};
}

base::Result<void> Windows::open_drop_window(const std::string& target_key, const QString& title,
                                             bool focus) {
  if (target_key.empty()) return base::Error("empty target key");
  if (auto* existing = drop_window(target_key)) {
    follow_window_manager(*existing);
    existing->show();
    if (focus) {
      existing->raise();
      existing->activateWindow();
    }
    return {};
  }
  auto* w = build(QString::fromStdString(drop_label(target_key)), target_key,
                  QString::fromStdString(drop_path(target_key)));
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(title);
  w->resize(kDropWidth, kDropHeight);
  follow_window_manager(*w);
  if (!focus) w->setAttribute(Qt::WA_ShowWithoutActivating);
  drops_[target_key] = w;
  // A closed drop window leaves the table with it.
  connect(w, &QObject::destroyed, this, [this, target_key, w] {
    auto it = drops_.find(target_key);
    if (it != drops_.end() && (!it->second || it->second.data() == w)) drops_.erase(it);
  });
  w->show();
  if (focus) w->activateWindow();
  center_on_screen(*w);
  return {};
}

void Windows::emit_all(const QString& event, const QString& payload) {
  for (auto* w : all()) Q_EMIT w->bridge().event(event, payload);
}

void Windows::emit_to(const QString& label, const QString& event, const QString& payload) {
  for (auto* w : with_label(label)) Q_EMIT w->bridge().event(event, payload);
}

bool Windows::refuses_close(PageWindow& window) {
  if (&window != popover_) return false;
  hide_popover();
  return true;
}

void Windows::on_focus_lost(PageWindow& window) {
  if (&window == popover_ && popover_->isVisible() && !hiding_for_tray_) hide_popover();
}

}  // namespace tarvo::shell
