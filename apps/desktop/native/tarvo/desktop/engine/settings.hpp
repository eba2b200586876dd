#pragma once
// The persistent settings and session of the desktop program, kept as settings.json in the
// application data folder and written whole after every change.

#include "tarvo/base/error.hpp"
#include "tarvo/core/directory/records.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::desktop {

// The directory service used when neither settings.json nor TARVO_API_BASE names one.
std::string_view built_in_api_base();

// Fields in the order of their keys in the file.
struct Settings {
  std::string api_base;
  std::optional<std::string> token;  // present: signed in
  std::optional<core::UserInfo> user;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;   // none: the host's name
  std::optional<std::string> download_dir;  // none: Downloads/Tarvo
  std::map<std::string, std::string> contact_folders;  // user id -> receive folder
  std::set<std::string> auto_accept;                   // user ids
  bool autostart = false;
  std::vector<std::string> relays;
  bool allow_public_relays = true;
  bool notifications = true;
  bool hide_notice_shown = false;

  bool operator==(const Settings&) const = default;

  // The defaults; `api_base` from TARVO_API_BASE when it is set (even empty), else built in.
  static Settings defaults();
  // Reads the file. A missing file gives the defaults; a file that exists but cannot be read is
  // first moved aside to "settings.json.bad" (or the first free "settings.json.bad.N", so that an
  // older kept copy stays), with a warning, so that no save overwrites it. A receive folder that
  // is not an absolute path counts as unset, with a warning.
  static Settings load(const std::filesystem::path& path);
  // Writes the whole record to a private temporary sibling, flushes it and renames it over `path`.
  base::Result<void> save(const std::filesystem::path& path) const;
  // Removes the temporary sibling of a save that never finished (the program ended during it).
  // Only while no save can run: before the engine is built, with the data folder locked.
  static void remove_unfinished_save(const std::filesystem::path& path);
};

// The file's text: indented JSON with all thirteen keys, no newline at the end.
std::string settings_to_text(const Settings& settings);
// Reads a whole file's text; keys it does not know are skipped, missing keys take their defaults.
base::Result<Settings> parse_settings(std::string_view text);

// The host's name for a device without a chosen one: HOSTNAME, else COMPUTERNAME, else
// gethostname(2) without white space and trailing ".local"; "My computer" when that is empty.
// Reads the environment and the system, so callers take it before any engine lock.
std::string host_device_name();

// Whether a text may name a receive folder: only an absolute path, so that files never land
// relative to wherever the program happened to start.
bool is_receive_folder(std::string_view text);

// The chosen device name, else `host_name` (from host_device_name).
std::string effective_device_name(const Settings& settings, std::string_view host_name);
// The chosen receive folder, else "Tarvo" in the (absolute) downloads folder.
std::filesystem::path effective_download_dir(const Settings& settings,
                                             const std::filesystem::path& downloads_dir);

}  // namespace tarvo::desktop
