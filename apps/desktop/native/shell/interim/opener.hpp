/*
 * Opens URLs and paths through xdg-open as a detached process, and reveals a file by opening its
 * parent folder. It also writes or removes a plain autostart entry that starts the program with
 * "--hidden".
 */
#pragma once
// Until the platform's opener and autostart land: xdg-open and a plain autostart entry.

#include "tarvo/base/error.hpp"

#include <QProcess>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tarvo::shell {

inline base::Result<void> open_with_system(std::string_view url_or_path) {
  // startDetached only reports whether the process could be started; the opener's own exit status
  // is never seen.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"),
                               {QString::fromUtf8(url_or_path.data(), static_cast<qsizetype>(url_or_path.size()))}))
    return base::Error("cannot start xdg-open");
  return {};
}

inline base::Result<void> reveal_in_file_manager(const std::filesystem::path& path) {
  return open_with_system(path.parent_path().string());
}

inline base::Result<void> set_autostart(bool enabled, const std::filesystem::path& executable) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // XDG_CONFIG_HOME counts only when it begins with '/'. Otherwise the folder is HOME/.config, or
  // /.config when HOME is unset.
  std::filesystem::path dir = config && *config == '/' ? std::filesystem::path(config)
                                                       : std::filesystem::path(home ? home : "/") / ".config";
  dir /= "autostart";
  auto file = dir / "tarvo-desktop.desktop";
  std::error_code ec;
  if (!enabled) {
    // remove with an error_code leaves ec clear for a missing file, so disabling an absent entry
    // succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return base::Error::msg("removing {}: {}", file.string(), ec.message());
    return {};
  }
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(file, std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=Tarvo\nExec=\"" << executable.string() << "\" --hidden\n";
  if (!out.flush()) return base::Error::msg("writing {}", file.string());
  return {};
}

}  // namespace tarvo::shell
