/*
 * Settings defaults, their JSON form in both directions, and the host-derived device name and
 * receive folder. Parsing starts from the defaults, so an absent key keeps its default or stays
 * empty, and any field that fails to read fails the whole parse. Writing emits every field, with
 * absent optional ones as null.
 */
#include "tarvo/desktop/engine/settings.hpp"

#include "tarvo/base/strict_json.hpp"
#include "tarvo/core/protocol/wire.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tarvo::desktop {

namespace json = base::json;
using base::Result;

namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset or non-UTF-8 variable counts as absent, so the caller's fallback applies.
  if (!v || !core::wire::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Example: " host\n" gives "host"; text made only of spaces gives an empty view.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Result<std::map<std::string, std::string>> read_folders(const json::Value& v) {
  if (!v.json->is_object()) return json::value_error(v, "invalid type, expected a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : v.json->items()) {
    // A user id repeated in the JSON text is refused instead of letting one of its values win.
    if (v.doc->duplicated(*v.json, key)) return json::value_error(v, "duplicate user id " + key);
    // Each folder must be a string; an error names the path with the user id appended.
    TARVO_TRY(folder, json::as_string(json::Value{v.doc, &item, v.path + "." + key}));
    out.emplace(key, std::move(folder));
  }
  return out;
}

}  // namespace

std::string_view built_in_api_base() { return TARVO_DEFAULT_API_BASE; }

Settings Settings::defaults() {
  Settings s;
  // TARVO_API_BASE, when set and valid UTF-8, overrides the built-in base.
  s.api_base = env_text("TARVO_API_BASE").value_or(std::string(built_in_api_base()));
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  TARVO_TRY(doc, json::Document::parse(text));
  TARVO_TRY(o, json::as_object(json::root_value(doc)));
  // Every field is read into a local first and assigned only after all reads succeed.
  Settings s = Settings::defaults();
  TARVO_TRY(api_base, o.def<std::string>("api_base", s.api_base));
  TARVO_TRY(token, o.opt<std::string>("token"));
  TARVO_TRY(user, o.opt<core::UserInfo>("user"));
  TARVO_TRY(device_id, o.opt<std::string>("device_id"));
  TARVO_TRY(device_name, o.opt<std::string>("device_name"));
  TARVO_TRY(download_dir, o.opt<std::string>("download_dir"));
  // contact_folders replaces the default map only when the key is present.
  TARVO_TRY(folders_value, o.defaulted("contact_folders"));
  if (folders_value) {
    TARVO_TRY(folders, read_folders(*folders_value));
    s.contact_folders = std::move(folders);
  }
  TARVO_TRY(auto_accept, o.def<std::vector<std::string>>("auto_accept", {}));
  TARVO_TRY(autostart, o.def<bool>("autostart", s.autostart));
  TARVO_TRY(relays, o.def<std::vector<std::string>>("relays", {}));
  TARVO_TRY(allow_public_relays, o.def<bool>("allow_public_relays", s.allow_public_relays));
  TARVO_TRY(notifications, o.def<bool>("notifications", s.notifications));
  TARVO_TRY(hide_notice_shown, o.def<bool>("hide_notice_shown", s.hide_notice_shown));
  s.api_base = std::move(api_base);
  s.token = std::move(token);
  s.user = std::move(user);
  s.device_id = std::move(device_id);
  s.device_name = std::move(device_name);
  s.download_dir = std::move(download_dir);
  s.auto_accept = {auto_accept.begin(), auto_accept.end()};
  s.autostart = autostart;
  s.relays = std::move(relays);
  s.allow_public_relays = allow_public_relays;
  s.notifications = notifications;
  s.hide_notice_shown = hide_notice_shown;
  return s;
}

std::string settings_to_text(const Settings& s) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
  };
  json::OrderedJson j = json::OrderedJson::object();
  j["api_base"] = s.api_base;
  j["token"] = optional_text(s.token);
  j["user"] = s.user ? core::user_info_to_json(*s.user) : json::OrderedJson(nullptr);
  j["device_id"] = optional_text(s.device_id);
  j["device_name"] = optional_text(s.device_name);
  j["download_dir"] = optional_text(s.download_dir);
  j["contact_folders"] = json::OrderedJson::object();
  for (const auto& [user_id, folder] : s.contact_folders) j["contact_folders"][user_id] = folder;
  j["auto_accept"] = json::OrderedJson::array();
  for (const auto& user_id : s.auto_accept) j["auto_accept"].push_back(user_id);
  j["autostart"] = s.autostart;
  j["relays"] = s.relays;
  j["allow_public_relays"] = s.allow_public_relays;
  j["notifications"] = s.notifications;
  j["hide_notice_shown"] = s.hide_notice_shown;
  // Two-space indent; invalid UTF-8 in any string is replaced during the dump instead of throwing.
  return j.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

std::string host_device_name() {
  std::string name;
  // HOSTNAME wins even when empty, which then ends as "My computer" without trying COMPUTERNAME or
  // gethostname.
  if (auto v = env_text("HOSTNAME")) {
    name = std::move(*v);
  } else if (auto c = env_text("COMPUTERNAME")) {
    name = std::move(*c);
  } else {
    char buf[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so a truncated name is still
    // terminated.
    if (::gethostname(buf, sizeof buf - 1) == 0 && core::wire::is_valid_utf8(buf)) {
      std::string_view host = trim_ascii_space(buf);
      while (host.ends_with(".local")) host.remove_suffix(6);
      name = host;
    }
  }
  return name.empty() ? "My computer" : name;
}

bool is_receive_folder(std::string_view text) { return std::filesystem::path(text).is_absolute(); }

std::string effective_device_name(const Settings& settings, std::string_view host_name) {
  return settings.device_name ? *settings.device_name : std::string(host_name);
}

std::filesystem::path effective_download_dir(const Settings& settings,
                                             const std::filesystem::path& downloads_dir) {
  // A set download_dir is used as is; otherwise a Tarvo folder inside the downloads folder, e.g.
  // /home/a/Downloads/Tarvo.
  if (settings.download_dir) return *settings.download_dir;
  return downloads_dir / "Tarvo";
}

}  // namespace tarvo::desktop
