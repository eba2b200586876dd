/*
 * Finds the user's home, app data and downloads folders, following the XDG environment variables
 * and the user-dirs.dirs file, with fixed fallbacks under the home folder. An environment value
 * counts only when it is a non-empty absolute path.
 */
#include "tarvo/desktop/engine/platform_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::desktop {

namespace fs = std::filesystem;

namespace {

// An environment variable that names an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty or relative values give nullopt, so each caller falls back to its default.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// The value of `XDG_DOWNLOAD_DIR="..."` in user-dirs.dirs, with "$HOME" expanded.
std::optional<fs::path> user_dirs_download(const fs::path& file, const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(kKey)) continue;
    l.remove_prefix(kKey.size());
    // An unquoted value or one without a closing quote skips only this line; a later
    // XDG_DOWNLOAD_DIR line may still match.
    if (l.size() < 2 || l.front() != '"') continue;
    auto end = l.find('"', 1);
    if (end == std::string_view::npos) continue;
    std::string_view value = l.substr(1, end - 1);
    // The home folder itself means the user has no downloads folder.
    if (value == "$HOME" || value == "$HOME/") continue;
    fs::path dir;
    // Example: "$HOME/Dl" with home /home/a gives /home/a/Dl; other variables and relative values
    // are skipped.
    if (value.starts_with("$HOME/"))
      dir = home / std::string(value.substr(6));
    else if (value.starts_with('/'))
      dir = std::string(value);
    else
      continue;
    return dir;
  }
  return std::nullopt;
}

}  // namespace

fs::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  // The passwd strings are written into this buffer; if the lookup fails or gives no absolute
  // home, the root folder is used.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return fs::path("/");
}

fs::path default_app_data_dir() {
  auto data = absolute_env("XDG_DATA_HOME").value_or(home_dir() / ".local" / "share");
  return data / kAppIdentifier;
}

fs::path default_downloads_dir() {
  auto home = home_dir();
  auto config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  if (auto dir = user_dirs_download(config / "user-dirs.dirs", home)) return *dir;
  return home / "Downloads";
}

}  // namespace tarvo::desktop
