#pragma once
// The engine's way to the window shell. Every method may be called from any thread and returns at
// once; window, tray and notice work is queued to the UI thread, where the windows live.

#include "tarvo/desktop/engine/app_handle.hpp"

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvo::shell {

class Windows;
class Tray;
class DesktopNotifier;

class QtAppHandle final : public desktop::AppHandle {
 public:
  // `context` lives on the UI thread; queued work runs there while it exists.
  QtAppHandle(QObject* context, Windows& windows, std::filesystem::path data_dir,
              std::filesystem::path downloads_dir, std::function<void(int)> exit,
              std::function<void()> restart);
  ~QtAppHandle() override;

  // The tray once it is built; the last status written before is applied to it.
  void attach_tray(Tray* tray);

  base::Result<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> downloads_dir() override;
  void emit_all(std::string event, std::string payload_json) override;
  void emit_to(std::string window_label, std::string event, std::string payload_json) override;
  void notify(std::string title, std::string body) override;
  base::Result<void> open_drop_window(std::string target_key, std::string title, bool focus) override;
  void set_tray_status(std::string text, bool busy) override;
  base::Result<void> open(std::string url_or_path) override;
  base::Result<void> reveal(std::filesystem::path path) override;
  base::Result<void> set_autostart(bool enabled) override;
  base::Result<void> show_window(std::string label) override;
  void hide_window(std::string label) override;
  void exit(int status) override;
  void restart() override;

 private:
  template <typename F>
  void on_ui(F f);
  // Window work: done now, with its answer, on the UI thread; queued from any other, where a
  // failure can only be logged.
  template <typename F>
  base::Result<void> on_ui_answering(std::string_view what, F f);

  QPointer<QObject> context_;
  Windows& windows_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path downloads_dir_;
  std::function<void(int)> exit_;
  std::function<void()> restart_;
  std::unique_ptr<DesktopNotifier> notifier_;
  Tray* tray_ = nullptr;  // UI thread only
  std::optional<std::pair<std::string, bool>> pending_tray_;  // UI thread only
};

}  // namespace tarvo::shell
