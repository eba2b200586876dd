#include "tarvo/desktop/engine/settings_store.hpp"

#include "tarvo/base/log.hpp"

namespace tarvo::desktop {

bool SettingsStore::signed_in() const {
  return settings_.read([](const Settings& s) { return s.token.has_value(); });
}

void SettingsStore::save() {
  std::lock_guard saving(save_lock_);
  auto saved = settings_.copy().save(path_);
  if (!saved)
    base::logger("tarvo_desktop_lib::engine")->warn("saving settings: {:#}", saved.error());
}

}  // namespace tarvo::desktop
