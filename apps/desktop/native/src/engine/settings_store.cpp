/*
 * Saves settings to their file, counting saves under way so shutdown can refuse new ones and wait
 * a bounded time for running ones. A separate lock serializes the writes, each of a copy of the
 * current settings.
 */
#include "tarvo/desktop/engine/settings_store.hpp"

#include "engine/engine_log.hpp"
#include "tarvo/base/async/runtime.hpp"

namespace tarvo::desktop {

bool SettingsStore::signed_in() const {
  return settings_.read([](const Settings& s) { return s.token.has_value(); });
}

bool SettingsStore::begin_save() {
  std::lock_guard lock(under_way_mutex_);
  // Once finish_saves has run, new saves are refused, so the count can only fall.
  if (finished_) return false;
  ++under_way_;
  return true;
}

void SettingsStore::end_save() {
  std::lock_guard lock(under_way_mutex_);
  if (--under_way_ == 0) none_under_way_.notify_all();
}

void SettingsStore::write_file() {
  std::lock_guard saving(save_lock_);
  auto saved = settings_.copy().save(path_);
  if (!saved)
    engine_log()->warn("saving settings: {:#}", saved.error());
}

void SettingsStore::save() {
  if (!begin_save()) return;
  write_file();
  end_save();
}

base::Task<void> SettingsStore::save_off_runtime() {
  if (!begin_save()) co_return;
  // end_save runs on the blocking thread after the write, so the count covers the whole write.
  co_await base::spawn_blocking([this] {
    write_file();
    end_save();
  });
}

bool SettingsStore::finish_saves(std::chrono::milliseconds bound) {
  std::unique_lock lock(under_way_mutex_);
  finished_ = true;
  return none_under_way_.wait_for(lock, bound, [this] { return under_way_ == 0; });
}

}  // namespace tarvo::desktop
