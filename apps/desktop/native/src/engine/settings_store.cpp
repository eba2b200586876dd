#include "tarvo/desktop/engine/settings_store.hpp"

#include "engine/engine_log.hpp"
#include "tarvo/base/async/runtime.hpp"

namespace tarvo::desktop {

bool SettingsStore::signed_in() const {
  return settings_.read([](const Settings& s) { return s.token.has_value(); });
}

void SettingsStore::save() {
  std::lock_guard saving(save_lock_);
  auto saved = settings_.copy().save(path_);
  if (!saved)
    engine_log()->warn("saving settings: {:#}", saved.error());
}

base::Task<void> SettingsStore::save_off_runtime() {
  co_await base::spawn_blocking([this] { save(); });
}

}  // namespace tarvo::desktop
