#include "tarvo/desktop/engine/snapshot.hpp"

#include "tarvo/core/util/paths.hpp"
#include "tarvo/desktop/engine/update_check.hpp"

namespace tarvo::desktop {

namespace json = base::json;

std::string_view program_version() { return TARVO_VERSION; }

json::OrderedJson to_json(const AppState& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["version"] = s.version;
  j["platform"] = s.platform;
  j["node_ready"] = s.node_ready;
  j["endpoint_id"] = s.endpoint_id;
  j["logged_in"] = s.logged_in;
  // Every key is always written; absent optional values become null.
  j["user"] = s.user ? core::user_info_to_json(*s.user) : json::OrderedJson(nullptr);
  j["device_id"] = or_null(s.device_id);
  j["device_name"] = s.device_name;
  j["download_dir"] = s.download_dir;
  j["api_base"] = s.api_base;
  j["autostart"] = s.autostart;
  j["notifications"] = s.notifications;
  j["own_devices"] = to_json_array(s.own_devices);
  j["contacts"] = to_json_array(s.contacts);
  j["requests_in"] = to_json_array(s.requests_in);
  j["requests_out"] = to_json_array(s.requests_out);
  j["blocked"] = to_json_array(s.blocked);
  j["limits"] = s.limits ? core::limits_to_json(*s.limits) : json::OrderedJson(nullptr);
  j["usage"] = s.usage ? core::usage_to_json(*s.usage) : json::OrderedJson(nullptr);
  j["relay_blocked"] = s.relay_blocked;
  j["relays"] = s.relays;
  j["directory_online"] = s.directory_online;
  j["transfers"] = to_json_array(s.transfers);
  j["approvals"] = to_json_array(s.approvals);
  j["update_ready"] = or_null(s.update_ready);
  j["update_checking"] = s.update_checking;
  j["update_error"] = or_null(s.update_error);
  return j;
}

AppState snapshot(const Engine& engine) {
  // The host name may need a system call: taken before any lock.
  const auto host_name = host_device_name();
  const auto node = engine.node();
  const bool checks_updates = engine.updates.checks_configured();
  AppState out;
  engine.settings.read([&](const Settings& settings) {
    engine.account.read([&](const DirectoryState& dir) {
      // The own id handed to the device and contact views is the stored device id, or else the
      // node's endpoint id.
      const std::string own_id = settings.device_id.value_or(engine.endpoint_id());
      if (dir.me) out.own_devices = to_device_views(dir.me->devices, own_id);
      auto updates = engine.updates.status();
      out.update_ready = std::move(updates.ready);
      out.update_checking = updates.checking;
      out.update_error = std::move(updates.error);
      // Said from the start, not only after the first check has failed for it.
      if (!checks_updates && !out.update_error && !out.update_checking && !out.update_ready)
        out.update_error = std::string(update::kNoUpdateChecks);
      out.version = program_version();
      out.platform = kPlatform;
      // True exactly when the node existed when this snapshot was taken.
      out.node_ready = node != nullptr;
      out.endpoint_id = engine.endpoint_id();
      out.logged_in = settings.token.has_value();
      out.user = settings.user;
      out.device_id = settings.device_id;
      out.device_name = effective_device_name(settings, host_name);
      // The path is turned into UTF-8 lossily, so the state stays valid text even for odd path
      // bytes.
      out.download_dir =
          core::to_utf8_lossy(effective_download_dir(settings, engine.downloads_dir).string());
      out.api_base = settings.api_base;
      out.autostart = settings.autostart;
      out.notifications = settings.notifications;
      // The one contact list is split into four views by status: accepted, pending_in, pending_out
      // and blocked.
      out.contacts = contacts_with_status(dir.contacts, "accepted", own_id, settings);
      out.requests_in = contacts_with_status(dir.contacts, "pending_in", own_id, settings);
      out.requests_out = contacts_with_status(dir.contacts, "pending_out", own_id, settings);
      out.blocked = contacts_with_status(dir.contacts, "blocked", own_id, settings);
      // Limits and usage stay null until the account's own record is known.
      if (dir.me) {
        out.limits = dir.me->limits;
        out.usage = dir.me->usage;
      }
      out.relay_blocked = dir.relay_blocked;
      out.relays = settings.relays;
      out.directory_online = dir.directory_online;
      // The labels read the directory state held here: the read lock is never taken twice.
      if (node)
        out.transfers =
            to_transfer_views(core::registry_list(node->state()->transfers), dir.known_devices);
      // Pending offers awaiting the user's answer, copied into views.
      out.approvals = clone_offer_views(engine.approvals.list());
    });
  });
  return out;
}

void emit_state(const Engine& engine) {
  engine.app->emit_all("tarvo://state", payload_text(to_json(snapshot(engine))));
}

std::vector<TransferView> transfer_views(const Engine& engine) {
  auto node = engine.node();
  // Without a node there are no transfers, so the list is empty.
  if (!node) return {};
  auto list = core::registry_list(node->state()->transfers);
  // The registry is listed before the directory read lock is taken; only the labelling happens
  // under it.
  return engine.account.read(
      [&](const DirectoryState& d) { return to_transfer_views(std::move(list), d.known_devices); });
}

}  // namespace tarvo::desktop
