#pragma once
// The update facility's settings for this engine, and the course of its checks: whether one runs,
// how the last one failed, and the downloaded package kept until it is installed.

#include "tarvo/base/once_cell.hpp"
#include "tarvo/desktop/engine/locked.hpp"
#include "tarvo/desktop/update/updater.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::desktop {

// A downloaded update: its version and the package.
struct DownloadedUpdate {
  std::string version;
  std::vector<std::uint8_t> package;
};

// What the windows show of the updates.
struct UpdateStatus {
  std::optional<std::string> ready;  // version of the downloaded update
  bool checking = false;
  std::optional<std::string> error;  // text of the last failed check
};

class Updates {
 public:
  // The facility's settings; without a call the build's own are used. Only the first call counts.
  void configure(update::UpdaterConfig config);
  // The settings in effect: the configured ones, else the build's base and key, this version and
  // the running executable.
  update::UpdaterConfig config() const;
  // False for a build without an update key: no check can succeed.
  bool checks_configured() const;

  // Marks a check as running and forgets the last failure; false, changing nothing, while
  // another check runs.
  bool begin_check();
  // The running check has ended, with this failure text or none.
  void end_check(std::optional<std::string> error);
  // Whether this version is ready with its package (an install that failed took the package).
  bool holds(std::string_view version) const;
  // Keeps the package and marks its version as ready.
  void keep(DownloadedUpdate update);
  // The package, taken: a second take finds none.
  std::optional<DownloadedUpdate> take();
  UpdateStatus status() const;

 private:
  struct State {
    UpdateStatus status;
    std::optional<DownloadedUpdate> downloaded;
  };
  Locked<State> state_;
  base::OnceCell<update::UpdaterConfig> config_;
};

}  // namespace tarvo::desktop
