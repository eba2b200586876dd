/*
 * Holds the updater configuration and the state of checks and of a downloaded package, each in its
 * own guarded holder. begin_check and end_check bracket a single check at a time. keep records a
 * package and marks its version ready, holds tells whether that package is still there, and take
 * hands it out once.
 */
#include "tarvo/desktop/engine/updates.hpp"

#include "tarvo/desktop/engine/snapshot.hpp"

#include <utility>

namespace tarvo::desktop {

void Updates::configure(update::UpdaterConfig config) { config_.set(std::move(config)); }

update::UpdaterConfig Updates::config() const {
  // With nothing configured, the built-in base and key, the running version and the running
  // executable are used.
  if (const auto* set = config_.get()) return *set;
  update::UpdaterConfig config;
  config.base_url = update::built_in_update_base();
  config.public_key = update::built_in_update_key();
  config.current_version = program_version();
  config.executable = update::running_executable();
  return config;
}

bool Updates::checks_configured() const {
  // Checks count as configured only when a public key is present, from the set configuration or
  // the built-in one.
  if (const auto* set = config_.get()) return !set->public_key.empty();
  return !update::built_in_update_key().empty();
}

bool Updates::begin_check() {
  return state_.with([](State& s) {
    // A second caller is refused while a check runs.
    if (s.status.checking) return false;
    s.status.checking = true;
    // Starting clears the last error, and end_check only ever sets one, so a check that succeeds
    // leaves none.
    s.status.error.reset();
    return true;
  });
}

void Updates::end_check(std::optional<std::string> error) {
  state_.with([&](State& s) {
    s.status.checking = false;
    if (error) s.status.error = std::move(error);
  });
}

bool Updates::holds(std::string_view version) const {
  // Both must hold: after take, ready still names the version but the package is gone, so this
  // returns false.
  return state_.with(
      [&](const State& s) { return s.status.ready == version && s.downloaded.has_value(); });
}

void Updates::keep(DownloadedUpdate update) {
  state_.with([&](State& s) {
    s.status.ready = update.version;
    s.downloaded = std::move(update);
  });
}

std::optional<DownloadedUpdate> Updates::take() {
  // Leaves downloaded empty, so a second take yields nothing; status.ready is not touched.
  return state_.with([](State& s) { return std::exchange(s.downloaded, std::nullopt); });
}

UpdateStatus Updates::status() const {
  return state_.with([](const State& s) { return s.status; });
}

}  // namespace tarvo::desktop
