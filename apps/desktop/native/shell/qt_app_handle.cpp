/*
 * Carries the engine's requests to the window shell. Most requests are wrapped in a lambda and
 * queued through on_ui to the context object's thread, so the windows, tray and notifier are
 * touched only there. Requests that need an answer go through on_ui_answering: it runs them at
 * once when already on that thread, and otherwise queues them, reports success and logs a later
 * failure. A tray status written before attach_tray is kept in pending_tray_ and applied when the
 * tray arrives. Opening, revealing, autostart and exit run on the calling thread; restart is
 * queued.
 */
#include "qt_app_handle.hpp"

#include "app_config.hpp"
#include "platform/notifications.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"
#include "qt_text.hpp"
#include "shell_log.hpp"
#include "tray/tray.hpp"
#include "windows/page_window.hpp"
#include "windows/windows.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace tarvo::shell {

// The notifier is built here from the product name and identifier views, converted from UTF-8;
// both paths are moved in and then kept const.
QtAppHandle::QtAppHandle(QObject* context, Windows& windows, std::filesystem::path data_dir,
                         std::filesystem::path downloads_dir, std::function<void(int)> exit,
                         std::function<void()> restart)
    : context_(context),
      windows_(windows),
      data_dir_(std::move(data_dir)),
      downloads_dir_(std::move(downloads_dir)),
      exit_(std::move(exit)),
      restart_(std::move(restart)),
      notifier_(std::make_unique<DesktopNotifier>(QString::fromUtf8(kProductName.data(), kProductName.size()),
                                                  QString::fromUtf8(kIdentifier.data(), kIdentifier.size()))) {}

QtAppHandle::~QtAppHandle() = default;

template <typename F>
void QtAppHandle::on_ui(F f) {
  // The context is read on the calling thread only to queue to it; the work checks it again.
  QPointer<QObject> context = context_;
  // With the context already gone nothing is queued, and the work is dropped without a trace.
  if (!context) return;
  // A queued connection: even a call made on the UI thread runs later from the event loop, never
  // inside the caller.
  QMetaObject::invokeMethod(
      context.data(), [context, f = std::move(f)]() mutable {
        // The captured guard is checked again because the context can be destroyed between queuing
        // and running; f is then skipped.
        if (context) f();
      },
      Qt::QueuedConnection);
}

template <typename F>
base::Result<void> QtAppHandle::on_ui_answering(std::string_view what, F f) {
  QPointer<QObject> context = context_;
  // On the UI thread the work runs now and its own result is returned, so the caller sees a
  // failure such as a drop window that could not open.
  if (context && QThread::currentThread() == context->thread()) return f();
  // From another thread, or with no context at all, Ok is returned at once. The description is
  // copied into a string because the view need not outlive this call.
  on_ui([what = std::string(what), f = std::move(f)]() mutable {
    auto done = f();
    if (!done) shell_log()->warn("{}: {:#}", what, done.error());
  });
  return base::Ok{};
}

// Reads and writes tray_ and pending_tray_, which the queued work of set_tray_status also touches,
// so this belongs on the UI thread. A null tray only clears the pending status.
void QtAppHandle::attach_tray(Tray* tray) {
  tray_ = tray;
  if (tray_ && pending_tray_) tray_->set_status(qs(pending_tray_->first), pending_tray_->second);
  pending_tray_.reset();
}

base::Result<std::filesystem::path> QtAppHandle::app_data_dir() { return data_dir_; }

std::optional<std::filesystem::path> QtAppHandle::downloads_dir() { return downloads_dir_; }

// Event and payload are moved into the queued work and converted to UTF-16 only on the UI thread.
void QtAppHandle::emit_all(std::string event, std::string payload_json) {
  on_ui([this, event = std::move(event), payload = std::move(payload_json)] {
    windows_.emit_all(qs(event), qs(payload));
  });
}

void QtAppHandle::emit_to(std::string window_label, std::string event, std::string payload_json) {
  on_ui([this, label = std::move(window_label), event = std::move(event), payload = std::move(payload_json)] {
    windows_.emit_to(qs(label), qs(event), qs(payload));
  });
}

void QtAppHandle::notify(std::string title, std::string body) {
  on_ui([this, title = std::move(title), body = std::move(body)] { notifier_->notify(qs(title), qs(body)); });
}

base::Result<void> QtAppHandle::open_drop_window(std::string target_key, std::string title, bool focus) {
  // Formatted on the calling thread, before any queuing, so that a failure logged later still
  // names the target.
  const auto what = fmt::format("opening the drop window of {}", target_key);
  return on_ui_answering(what, [this, key = std::move(target_key), title = std::move(title), focus] {
    return windows_.open_drop_window(key, qs(title), focus);
  });
}

void QtAppHandle::set_tray_status(std::string text, bool busy) {
  on_ui([this, text = std::move(text), busy] {
    // Before attach_tray the status is stored instead of being lost; each emplace replaces the one
    // before, so only the last survives.
    if (tray_)
      tray_->set_status(qs(text), busy);
    else
      pending_tray_.emplace(text, busy);
  });
}

// Not queued: the system opener runs on the calling thread.
base::Result<void> QtAppHandle::open(std::string url_or_path) { return open_with_system(url_or_path); }

// The window thread never waits for the file manager: what it cannot show later is logged.
base::Result<void> QtAppHandle::reveal(std::filesystem::path path) {
  return reveal_in_file_manager(path, [](base::Result<void> shown) {
    if (!shown) shell_log()->warn("{:#}", shown.error());
  });
}

base::Result<void> QtAppHandle::set_autostart(bool enabled) {
  return shell::set_autostart(enabled, QCoreApplication::applicationFilePath().toStdString());
}

base::Result<void> QtAppHandle::show_window(std::string label) {
  const auto what = fmt::format("showing the window {}", label);
  return on_ui_answering(what, [this, label = std::move(label)]() -> base::Result<void> {
    // The popover and the settings window have their own show paths. Any other label shows, raises
    // and activates every window carrying it, and a label that matches none still answers Ok.
    if (label == kPopover.label) {
      windows_.show_popover();
      return base::Ok{};
    }
    if (label == kSettings.label) return windows_.show_settings_window();
    for (auto* w : windows_.with_label(qs(label))) {
      w->show();
      w->raise();
      w->activateWindow();
    }
    return base::Ok{};
  });
}

void QtAppHandle::hide_window(std::string label) {
  on_ui([this, label = std::move(label)] {
    // Other labels hide every matching window; an unknown label hides nothing.
    if (label == kPopover.label) return windows_.hide_popover();
    for (auto* w : windows_.with_label(qs(label))) w->hide();
  });
}

// Not queued: exit_ is called on the calling thread.
void QtAppHandle::exit(int status) { exit_(status); }

void QtAppHandle::restart() {
  // Queued, so the restart callback runs on the UI thread, and only while the context exists.
  on_ui([this] { restart_(); });
}

}  // namespace tarvo::shell
