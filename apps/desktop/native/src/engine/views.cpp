/*
 * Turns engine data into the view records the UI reads, and those records into ordered JSON.
 * Contacts are filtered by status and given their folder and auto-accept flag from the settings
 * and an online flag from their devices. Transfers get a peer label and device name from the known
 * devices. payload_text turns any of the JSON values into compact text.
 */
#include "tarvo/desktop/engine/views.hpp"

#include "tarvo/desktop/engine/account_mirror.hpp"

#include <algorithm>

namespace tarvo::desktop {

namespace json = base::json;

std::vector<DeviceView> to_device_views(const std::vector<core::DeviceInfo>& devices,
                                        std::string_view own_device_id) {
  // Input order is kept; is_current marks the device whose id equals own_device_id.
  std::vector<DeviceView> out;
  out.reserve(devices.size());
  for (const auto& d : devices)
    out.push_back({d.id, d.name, d.platform, d.online, d.id == own_device_id, d.last_seen});
  return out;
}

std::vector<ContactView> contacts_with_status(const std::vector<core::ContactInfo>& contacts,
                                              std::string_view status, std::string_view own_device_id,
                                              const Settings& settings) {
  // Only contacts whose status equals the given string exactly are kept; folder starts empty and
  // online false, and both are filled below.
  std::vector<ContactView> out;
  for (const auto& c : contacts) {
    if (c.status != status) continue;
    ContactView v{c.user, c.status, c.note, to_device_views(c.devices, own_device_id), std::nullopt,
                  false, settings.auto_accept.contains(c.user.id)};
    // A folder is set only when the settings hold an entry for this user id.
    if (auto it = settings.contact_folders.find(c.user.id); it != settings.contact_folders.end())
      v.folder = it->second;
    // Online when any device is online; a contact with no devices is offline.
    v.online = std::any_of(c.devices.begin(), c.devices.end(), [](const auto& d) { return d.online; });
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<OfferView> clone_offer_views(const std::vector<PendingOffer>& offers) {
  std::vector<OfferView> out;
  out.reserve(offers.size());
  for (const auto& o : offers)
    out.push_back({o.id, o.peer_user_id, o.peer_name, o.peer_device, o.root_name, o.total_bytes,
                   o.total_files});
  return out;
}

// The snapshots are taken by value so each can be moved into its view instead of copied.
std::vector<TransferView> to_transfer_views(std::vector<core::TransferSnapshot> snapshots,
                                            const KnownDevices& known) {
  std::vector<TransferView> out;
  out.reserve(snapshots.size());
  for (auto& s : snapshots) {
    // The label and device name come from the known devices for this snapshot's peer.
    auto label = peer_label_in(known, s.peer);
    out.push_back({std::move(s), std::move(label.label), std::move(label.device_name)});
  }
  return out;
}

json::OrderedJson to_json(const DeviceView& v) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["platform"] = v.platform;
  j["online"] = v.online;
  j["is_current"] = v.is_current;
  j["last_seen"] = or_null(v.last_seen);
  return j;
}

json::OrderedJson to_json(const ContactView& v) {
  json::OrderedJson j = json::OrderedJson::object();
  j["user"] = core::user_info_to_json(v.user);
  j["status"] = v.status;
  j["note"] = or_null(v.note);
  j["devices"] = to_json_array(v.devices);
  j["folder"] = or_null(v.folder);
  j["online"] = v.online;
  j["auto_accept"] = v.auto_accept;
  return j;
}

json::OrderedJson to_json(const OfferView& v) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = v.id;
  j["peer_user_id"] = v.peer_user_id;
  j["peer_name"] = v.peer_name;
  j["peer_device"] = v.peer_device;
  j["root_name"] = v.root_name;
  j["total_bytes"] = v.total_bytes;
  j["total_files"] = v.total_files;
  return j;
}

json::OrderedJson to_json(const TransferView& v) {
  json::OrderedJson j = json::OrderedJson::object();
  // The snapshot writes its own fields first; peer_name and peer_device are set after them.
  core::append_snapshot_json(j, v.snapshot);
  j["peer_name"] = v.peer_name;
  j["peer_device"] = v.peer_device;
  return j;
}

std::string payload_text(const json::OrderedJson& j) {
  // Indent -1 gives one line with no newlines, ensure_ascii false keeps non-ASCII UTF-8 as it is,
  // and the replace handler puts a replacement character for invalid UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

}  // namespace tarvo::desktop
