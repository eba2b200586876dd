#pragma once
// The engine's settings and their file: read under a shared lock, changed under the write lock,
// and written whole, the last change last.

#include "tarvo/base/async/task.hpp"
#include "tarvo/desktop/engine/locked.hpp"
#include "tarvo/desktop/engine/settings.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>

namespace tarvo::desktop {

class SettingsStore {
 public:
  SettingsStore(Settings settings, std::filesystem::path path)
      : settings_(std::move(settings)), path_(std::move(path)) {}

  // settings.json in the data folder.
  const std::filesystem::path& path() const { return path_; }

  template <typename F>
  decltype(auto) read(F&& f) const {
    return settings_.read(std::forward<F>(f));
  }
  Settings copy() const { return settings_.copy(); }
  // A session token is held.
  bool signed_in() const;

  // Changes the settings in one hold of the write lock; saves nothing.
  template <typename F>
  decltype(auto) change(F&& f) {
    return settings_.write(std::forward<F>(f));
  }
  // Writes a copy of the settings to the file; a failure is logged as a warning
  // "saving settings: {:#}". Waits for the disk: on the runtime, run it on the blocking pool.
  // Never with the settings lock held.
  void save();
  // `save` on the blocking pool, for callers on the runtime. It counts as under way from the call.
  base::Task<void> save_off_runtime();
  // Before the program ends at once: lets the saves under way finish, for at most `bound`, and
  // refuses every later one, so that none is cut off half written. False when one still ran at
  // the bound.
  bool finish_saves(std::chrono::milliseconds bound);
  // The two in a row.
  template <typename F>
  void change_and_save(F&& f) {
    change(std::forward<F>(f));
    save();
  }

 private:
  // Counts a save as under way; false once the saves are finished for good.
  bool begin_save();
  void end_save();
  void write_file();

  SharedLocked<Settings> settings_;
  // Held by every save for its whole length, so that the last change is the one on disk.
  std::mutex save_lock_;
  std::filesystem::path path_;
  // The saves under way, counted from their request, and whether later ones are refused.
  std::mutex under_way_mutex_;
  std::condition_variable none_under_way_;
  int under_way_ = 0;
  bool finished_ = false;
};

}  // namespace tarvo::desktop
