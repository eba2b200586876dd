/*
 * Manages the per-user XDG autostart entry. autostart_entry_path finds its location from
 * XDG_CONFIG_HOME or HOME. set_autostart either removes the entry, or builds its text with the
 * executable path quoted for the Exec key and writes it through a temporary file that is renamed
 * over the target.
 */
#include "platform/autostart.hpp"

#include "platform/desktop_entry.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tarvo::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "com.vantorelle.tarvo.desktop";

// Exec holds the absolute path in double quotes with special characters escaped, followed by
// --hidden, so launchers pass the path unchanged.
std::string entry_text(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=Tarvo\n"
         "Comment=Send files device to device\n"
         "Exec=" + desktop_exec_argument(executable.string()) + " --hidden\n"
         "Icon=com.vantorelle.tarvo\n"
         "Terminal=false\n";
}

// Written beside the entry and renamed over it, so a session starting meanwhile never reads half.
base::Result<void> write_whole(const fs::path& file, const std::string& text) {
  // The temporary file sits beside the entry, on the same filesystem, so the rename replaces the
  // entry in one step.
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      // errno is saved before remove can overwrite it.
      const int err = errno;
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return base::Error::msg("could not write {}: {}", temporary.string(), std::strerror(err));
    }
  }
  std::error_code ec;
  // rename replaces an existing entry; on failure the temporary file is removed so no stray .tmp
  // file remains.
  fs::rename(temporary, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return base::Error::msg("could not write {}: {}", file.string(), ec.message());
  }
  return base::Ok{};
}

}  // namespace

base::Result<fs::path> autostart_entry_path() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // An empty XDG_CONFIG_HOME is not absolute, so it also falls back to HOME.
  if (config != nullptr && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME is treated as unset, since it would put the entry under a relative .config
    // folder.
    if (home == nullptr || *home == '\0') {
      return base::Error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
    }
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / kEntryName;
}

base::Result<void> set_autostart(bool enabled, const fs::path& executable) {
  // When no configuration folder can be found, both enabling and disabling fail.
  TARVO_TRY(file, autostart_entry_path());
  std::error_code ec;
  if (!enabled) {
    fs::remove(file, ec);
    if (ec) return base::Error::msg("could not remove {}: {}", file.string(), ec.message());
    return base::Ok{};
  }
  // A relative path in Exec would depend on the launcher's working folder, so it is refused before
  // anything is written.
  if (!executable.is_absolute()) {
    return base::Error::msg("the program's path is not absolute: {}", executable.string());
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return base::Error::msg("could not create {}: {}", file.parent_path().string(), ec.message());
  }
  return write_whole(file, entry_text(executable));
}

}  // namespace tarvo::shell
