#pragma once
// An AppHandle for tests and headless runs: it records every call, and answers the folder
// questions with the folders it was given.

#include "tarvo/desktop/engine/app_handle.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::desktop {

class RecordingAppHandle final : public AppHandle {
 public:
  struct Emitted {
    std::string window;  // "" for every window
    std::string event;
    std::string payload;
  };
  struct Notice {
    std::string title;
    std::string body;
  };
  struct DropWindow {
    std::string target_key;
    std::string title;
    bool focus = false;
  };
  struct Tray {
    std::string text;
    bool busy = false;
  };

  RecordingAppHandle(base::Result<std::filesystem::path> data_dir,
                     std::optional<std::filesystem::path> downloads_dir)
      : data_dir_(std::move(data_dir)), downloads_dir_(std::move(downloads_dir)) {}

  base::Result<std::filesystem::path> app_data_dir() override { return data_dir_; }
  std::optional<std::filesystem::path> downloads_dir() override { return downloads_dir_; }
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

  // From now on no window can be built: open_drop_window and show_window record nothing and fail
  // with `text`.
  void fail_windows(std::string text);

  // Copies of what was recorded so far.
  std::vector<Emitted> emitted() const;
  // The payloads of one event name, in order.
  std::vector<std::string> payloads(std::string_view event) const;
  std::vector<Notice> notices() const;
  std::vector<DropWindow> drop_windows() const;
  std::vector<Tray> trays() const;
  // Every other call as one line of text ("open https://...", "exit 0", ...).
  std::vector<std::string> operations() const;
  // Emits, notifications, drop windows and tray updates in the order they came, one short line
  // each: "emit tarvo://state", "notify Received", "drop contact:...", "tray".
  std::vector<std::string> sequence() const;

 private:
  const base::Result<std::filesystem::path> data_dir_;
  const std::optional<std::filesystem::path> downloads_dir_;
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::vector<Notice> notices_;
  std::vector<DropWindow> drop_windows_;
  std::vector<Tray> trays_;
  std::vector<std::string> operations_;
  std::vector<std::string> sequence_;
  std::optional<std::string> window_failure_;
};

}  // namespace tarvo::desktop
