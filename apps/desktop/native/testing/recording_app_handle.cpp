/*
 * Records each AppHandle call under one mutex, so callers on any thread can read them back. Emits,
 * notifications, drop windows and tray updates go into their own typed lists and also into
 * sequence_ as short lines, which keeps their order relative to one another. The other calls go
 * only into operations_, as one line of text each. Once fail_windows has stored a message,
 * open_drop_window and show_window return it as an error before recording anything. The readers
 * copy a list while holding the lock, so the copy a caller gets does not change with later calls.
 */
#include "tarvo/desktop/testing/recording_app_handle.hpp"

#include <fmt/format.h>

namespace tarvo::desktop {

void RecordingAppHandle::emit_all(std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  sequence_.push_back("emit " + event);
  // An empty window label marks an emit to all windows, which is how emit_to's records are told
  // apart.
  emitted_.push_back({"", std::move(event), std::move(payload_json)});
}

void RecordingAppHandle::emit_to(std::string window_label, std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  sequence_.push_back("emit " + event + " to " + window_label);
  emitted_.push_back({std::move(window_label), std::move(event), std::move(payload_json)});
}

void RecordingAppHandle::notify(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  sequence_.push_back("notify " + title);
  notices_.push_back({std::move(title), std::move(body)});
}

base::Result<void> RecordingAppHandle::open_drop_window(std::string target_key, std::string title, bool focus) {
  std::lock_guard lock(mutex_);
  // The check comes before both pushes, so a refused call leaves no trace in sequence_ or
  // drop_windows_.
  if (window_failure_) return base::Error(*window_failure_);
  sequence_.push_back("drop " + target_key);
  drop_windows_.push_back({std::move(target_key), std::move(title), focus});
  return base::Ok{};
}

void RecordingAppHandle::set_tray_status(std::string text, bool busy) {
  std::lock_guard lock(mutex_);
  sequence_.push_back("tray");
  trays_.push_back({std::move(text), busy});
}

base::Result<void> RecordingAppHandle::open(std::string url_or_path) {
  std::lock_guard lock(mutex_);
  operations_.push_back("open " + url_or_path);
  return base::Ok{};
}

base::Result<void> RecordingAppHandle::reveal(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  operations_.push_back("reveal " + path.string());
  return base::Ok{};
}

base::Result<void> RecordingAppHandle::set_autostart(bool enabled) {
  std::lock_guard lock(mutex_);
  // fmt writes a bool as "true" or "false", so the line reads e.g. "autostart true".
  operations_.push_back(fmt::format("autostart {}", enabled));
  return base::Ok{};
}

base::Result<void> RecordingAppHandle::show_window(std::string label) {
  std::lock_guard lock(mutex_);
  if (window_failure_) return base::Error(*window_failure_);
  operations_.push_back("show " + label);
  return base::Ok{};
}

// A later call replaces the message; nothing here clears it.
void RecordingAppHandle::fail_windows(std::string text) {
  std::lock_guard lock(mutex_);
  window_failure_ = std::move(text);
}

void RecordingAppHandle::hide_window(std::string label) {
  std::lock_guard lock(mutex_);
  operations_.push_back("hide " + label);
}

void RecordingAppHandle::exit(int status) {
  std::lock_guard lock(mutex_);
  operations_.push_back(fmt::format("exit {}", status));
}

void RecordingAppHandle::restart() {
  std::lock_guard lock(mutex_);
  operations_.push_back("restart");
}

std::vector<RecordingAppHandle::Emitted> RecordingAppHandle::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

// Scans every recorded emit, whatever its window, in emit order; an event never emitted gives an
// empty vector.
std::vector<std::string> RecordingAppHandle::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}

std::vector<RecordingAppHandle::Notice> RecordingAppHandle::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<RecordingAppHandle::DropWindow> RecordingAppHandle::drop_windows() const {
  std::lock_guard lock(mutex_);
  return drop_windows_;
}

std::vector<RecordingAppHandle::Tray> RecordingAppHandle::trays() const {
  std::lock_guard lock(mutex_);
  return trays_;
}

std::vector<std::string> RecordingAppHandle::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::vector<std::string> RecordingAppHandle::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

}  // namespace tarvo::desktop
