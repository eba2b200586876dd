#pragma once
// The per-user folders of the desktop program on Linux, from the XDG conventions.

#include <filesystem>

namespace tarvo::desktop {

inline constexpr const char* kAppIdentifier = "com.vantorelle.tarvo";

// $HOME when absolute, else the user database's home folder, else "/".
std::filesystem::path home_dir();
// $XDG_DATA_HOME (when absolute, else ~/.local/share) joined with the application identifier.
std::filesystem::path default_app_data_dir();
// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/...), when it names an
// absolute folder, else ~/Downloads. Always absolute.
std::filesystem::path default_downloads_dir();

}  // namespace tarvo::desktop
