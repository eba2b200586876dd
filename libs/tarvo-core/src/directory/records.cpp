/*
 * Reads directory service records from JSON values or whole reply bodies, and writes some of them
 * back as JSON. Each reader first requires an object, then takes each field as required (`req`),
 * optional (`opt`, absent gives an empty optional) or defaulted (`def`, absent gives the stated
 * default). Nested records and lists are requested by type. The `read_*_response` functions parse
 * the body text first, so malformed JSON fails before any field is read. The writers emit every
 * key in a fixed order, with missing optionals written as null.
 */
#include "tarvo/core/directory/records.hpp"

namespace tarvo::core {

namespace json = base::json;
using base::Result;

// `id`, `email` and `name` are required, while a missing `is_admin` reads as false.
Result<UserInfo> read_user_info_value(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  UserInfo u;
  TARVO_TRY(id, o.req<std::string>("id"));
  TARVO_TRY(email, o.req<std::string>("email"));
  TARVO_TRY(name, o.req<std::string>("name"));
  TARVO_TRY(is_admin, o.def<bool>("is_admin", false));
  return UserInfo{std::move(id), std::move(email), std::move(name), is_admin};
}

// A missing `online` reads as false. `addr` and `last_seen` may be absent; a present `addr` must
// be a valid peer address.
Result<DeviceInfo> read_device_info(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  TARVO_TRY(id, o.req<std::string>("id"));
  TARVO_TRY(name, o.req<std::string>("name"));
  TARVO_TRY(platform, o.req<std::string>("platform"));
  TARVO_TRY(online, o.def<bool>("online", false));
  TARVO_TRY(addr, o.opt<net::PeerAddr>("addr"));
  TARVO_TRY(last_seen, o.opt<std::uint64_t>("last_seen"));
  return DeviceInfo{std::move(id), std::move(name), std::move(platform), online, std::move(addr),
                    last_seen};
}

// All five fields are required. The count fields are 32-bit, so a value such as 5000000000 for
// `max_devices` fails, while the byte fields take 64-bit values.
Result<Limits> read_limits(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  TARVO_TRY(relay_bytes_month, o.req<std::uint64_t>("relay_bytes_month"));
  TARVO_TRY(max_devices, o.req<std::uint32_t>("max_devices"));
  TARVO_TRY(invites, o.req<std::uint32_t>("invites"));
  TARVO_TRY(max_concurrent, o.req<std::uint32_t>("max_concurrent_transfers"));
  TARVO_TRY(max_bytes, o.req<std::uint64_t>("max_transfer_bytes"));
  return Limits{relay_bytes_month, max_devices, invites, max_concurrent, max_bytes};
}

// All four fields are required, and `month` is kept as text without further checks.
Result<Usage> read_usage(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  TARVO_TRY(month, o.req<std::string>("month"));
  TARVO_TRY(relay_bytes_used, o.req<std::uint64_t>("relay_bytes_used"));
  TARVO_TRY(transfers, o.req<std::uint64_t>("transfers"));
  TARVO_TRY(bytes_total, o.req<std::uint64_t>("bytes_total"));
  return Usage{std::move(month), relay_bytes_used, transfers, bytes_total};
}

// A missing `devices` gives an empty list, and `note` may be absent.
Result<ContactInfo> read_contact_info(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  TARVO_TRY(user, o.req<UserInfo>("user"));
  TARVO_TRY(status, o.req<std::string>("status"));
  TARVO_TRY(note, o.opt<std::string>("note"));
  TARVO_TRY(devices, o.def<std::vector<DeviceInfo>>("devices", {}));
  return ContactInfo{std::move(user), std::move(status), std::move(note), std::move(devices)};
}

namespace {

Result<MeResponse> read_me(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  MeResponse me;
  TARVO_TRY(user, o.req<UserInfo>("user"));
  // A missing `device_id` reads as the empty string, while `devices`, `limits` and `usage` must
  // all be present.
  TARVO_TRY(device_id, o.def<std::string>("device_id", ""));
  TARVO_TRY(devices, o.req<std::vector<DeviceInfo>>("devices"));
  TARVO_TRY(limits, o.req<Limits>("limits"));
  TARVO_TRY(usage, o.req<Usage>("usage"));
  // A missing `relays` gives an empty list, and a missing `relay_blocked` reads as false.
  TARVO_TRY(relays, o.def<std::vector<std::string>>("relays", {}));
  TARVO_TRY(relay_blocked, o.def<bool>("relay_blocked", false));
  return MeResponse{std::move(user),   std::move(device_id), std::move(devices), limits,
                    std::move(usage),  std::move(relays),    relay_blocked};
}

}  // namespace

// A body that is not valid JSON fails here, before any field is looked at.
Result<MeResponse> read_me_response(std::string_view body) {
  TARVO_TRY(doc, json::Document::parse(body));
  return read_me(json::root_value(doc));
}

Result<ContactsResponse> read_contacts_response(std::string_view body) {
  TARVO_TRY(doc, json::Document::parse(body));
  TARVO_TRY(o, json::as_object(json::root_value(doc)));
  // `contacts` must be present, and each entry must pass as a full contact record.
  TARVO_TRY(contacts, o.req<std::vector<ContactInfo>>("contacts"));
  return ContactsResponse{std::move(contacts)};
}

Result<R> read_relays_response(std::string_view body) {
  TARVO_TRY(doc, json::Document::parse(body));
  TARVO_TRY(o, json::as_object(json::root_value(doc)));
  // The body must be an object whose required `relays` key holds a list of texts; a missing key or
  // a non-text entry fails.
  TARVO_TRY(relays, o.req<std::vector<std::string>>("relays"));
  return R{std::move(relays)};
}

json::OrderedJson user_info_to_json(const UserInfo& u) {
  json::OrderedJson j;
  j["id"] = u.id;
  j["email"] = u.email;
  j["name"] = u.name;
  // `is_admin` is written even when false, so every key the reader accepts is present.
  j["is_admin"] = u.is_admin;
  return j;
}

json::OrderedJson device_info_to_json(const DeviceInfo& d) {
  json::OrderedJson j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["online"] = d.online;
  // Missing `addr` and `last_seen` are written as null rather than left out.
  j["addr"] = d.addr ? peer_addr_to_json(*d.addr) : json::OrderedJson(nullptr);
  j["last_seen"] = d.last_seen ? json::OrderedJson(*d.last_seen) : json::OrderedJson(nullptr);
  return j;
}

json::OrderedJson limits_to_json(const Limits& l) {
  json::OrderedJson j;
  j["relay_bytes_month"] = l.relay_bytes_month;
  j["max_devices"] = l.max_devices;
  j["invites"] = l.invites;
  j["max_concurrent_transfers"] = l.max_concurrent_transfers;
  // These keys match the ones `read_limits` requires, so the output can be read back by it.
  j["max_transfer_bytes"] = l.max_transfer_bytes;
  return j;
}

json::OrderedJson usage_to_json(const Usage& u) {
  json::OrderedJson j;
  j["month"] = u.month;
  j["relay_bytes_used"] = u.relay_bytes_used;
  j["transfers"] = u.transfers;
  // The keys match `read_usage`, and `month` is copied as text.
  j["bytes_total"] = u.bytes_total;
  return j;
}

}  // namespace tarvo::core
