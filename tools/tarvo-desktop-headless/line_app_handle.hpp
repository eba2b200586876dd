#pragma once
// The AppHandle of the program without a window: every event for the windows and every other call
// on the shell becomes one JSON line on an output, in the order they happen.

#include "tarvo/base/strict_json.hpp"
#include "tarvo/desktop/engine/app_handle.hpp"

#include <cstdio>
#include <functional>
#include <mutex>

namespace tarvo::desktop {

class LineAppHandle final : public AppHandle {
 public:
  // `on_exit` and `on_restart` run after their line is written, on the calling thread.
  LineAppHandle(std::filesystem::path data_dir, std::filesystem::path downloads_dir, std::FILE* out,
                std::function<void(int)> on_exit, std::function<void()> on_restart);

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

  // One line, written whole under the output's lock.
  void write_line(const base::json::OrderedJson& line);

 private:
  void write_text(std::string_view text);
  void shell(std::string_view method, base::json::OrderedJson args);

  const std::filesystem::path data_dir_;
  const std::filesystem::path downloads_dir_;
  std::FILE* const out_;
  const std::function<void(int)> on_exit_;
  const std::function<void()> on_restart_;
  std::mutex mutex_;
};

}  // namespace tarvo::desktop
