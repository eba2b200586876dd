#pragma once
// Start at login: the per-user XDG autostart entry that starts the program with "--hidden".

#include "tarvo/base/error.hpp"

#include <filesystem>

namespace tarvo::shell {

// Writes $XDG_CONFIG_HOME/autostart/com.vantorelle.tarvo.desktop (~/.config when unset) starting
// `executable` with "--hidden", or removes it; removing a missing entry succeeds.
base::Result<void> set_autostart(bool enabled, const std::filesystem::path& executable);

// Where the entry lives for the current environment.
base::Result<std::filesystem::path> autostart_entry_path();

}  // namespace tarvo::shell
