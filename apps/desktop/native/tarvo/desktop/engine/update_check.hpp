#pragma once
// Keeping the program up to date: one check at a time asks the update facility for a newer
// release, downloads and verifies it in the background and keeps the package in memory until
// restart_to_update installs it and restarts the program.

#include "tarvo/desktop/engine/engine.hpp"
#include "tarvo/desktop/update/updater.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tarvo::desktop {

// The version of a release that is downloaded and ready, none when there is no newer release, or
// the facility's error text. A periodic check (`manual` false) that ends with a ready version
// shows the "Update ready" notice.
base::Task<base::Result<std::optional<std::string>>> check_update(std::shared_ptr<Engine> engine, bool manual);

// Installs the downloaded package and asks the shell to restart the program. Fails with "no update
// has been downloaded yet" or the facility's text; the taken package is gone either way.
base::Result<void> restart_to_update(Engine& engine);

}  // namespace tarvo::desktop
