/*
 * Describes what the directory returns about the account: MeResponse gathers the user, this
 * device's id, its devices, limits, usage and relay URLs, and ContactsResponse lists contacts,
 * each with its own user and devices. Each record has a reader over an already parsed JSON value,
 * and the three whole-body readers take a reply's text. The ValueReader specializations at the end
 * route the base JSON library's generic reading to those readers, so records nested in other
 * records are read the same way. Only the user, device, limits and usage records have writers
 * here.
 */
#pragma once
// The directory's records of the signed-in account, its devices, contacts and relays. Read
// strictly (unknown keys skipped, everything else checked); written in declared key order.

#include "tarvo/core/directory/peer_addr_json.hpp"

#include "tarvo/base/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

struct UserInfo {
  std::string id;
  std::string email;
  std::string name;
  bool is_admin = false;
  bool operator==(const UserInfo&) const = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  // An endpoint's address record in the form peer_addr_json.hpp defines; the ValueReader for
  // PeerAddr declared there lets it be read here as an optional field.
  std::optional<net::PeerAddr> addr;
  std::optional<std::uint64_t> last_seen;
  bool operator==(const DeviceInfo&) const = default;
};

struct Limits {
  std::uint64_t relay_bytes_month = 0;
  std::uint32_t max_devices = 0;
  std::uint32_t invites = 0;
  std::uint32_t max_concurrent_transfers = 0;  // 0: no limit
  std::uint64_t max_transfer_bytes = 0;        // 0: no limit
  bool operator==(const Limits&) const = default;
};

struct Usage {
  std::string month;
  std::uint64_t relay_bytes_used = 0;
  std::uint64_t transfers = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const Usage&) const = default;
};

struct MeResponse {
  UserInfo user;
  std::string device_id;
  std::vector<DeviceInfo> devices;
  Limits limits;
  Usage usage;
  std::vector<std::string> relays;
  bool relay_blocked = false;
};

struct ContactInfo {
  UserInfo user;
  std::string status;  // "accepted", "pending_in", "pending_out", "blocked" or another text
  std::optional<std::string> note;
  std::vector<DeviceInfo> devices;
};

struct ContactsResponse {
  std::vector<ContactInfo> contacts;
};

// The relay list of GET /api/relays.
struct R {
  std::vector<std::string> relays;
};

// Readers of one parsed JSON value each; the whole-body readers below take raw reply text instead.
base::Result<UserInfo> read_user_info_value(const base::json::Value& v);
base::Result<DeviceInfo> read_device_info(const base::json::Value& v);
base::Result<Limits> read_limits(const base::json::Value& v);
base::Result<Usage> read_usage(const base::json::Value& v);
base::Result<ContactInfo> read_contact_info(const base::json::Value& v);

// Whole reply bodies.
base::Result<MeResponse> read_me_response(std::string_view body);
base::Result<ContactsResponse> read_contacts_response(std::string_view body);
// Returns the struct R above, whose only field is the relay URL list.
base::Result<R> read_relays_response(std::string_view body);

// The writers return OrderedJson, whose keys keep the order they are set in; that is what gives
// the declared key order.
base::json::OrderedJson user_info_to_json(const UserInfo& u);
base::json::OrderedJson device_info_to_json(const DeviceInfo& d);
base::json::OrderedJson limits_to_json(const Limits& l);
base::json::OrderedJson usage_to_json(const Usage& u);

}  // namespace tarvo::core

// Each specialization only forwards to its reader above, so a UserInfo, DeviceInfo, Limits, Usage
// or ContactInfo read as part of another value goes through the same checks.
template <>
struct tarvo::base::json::ValueReader<tarvo::core::UserInfo> {
  static Result<tarvo::core::UserInfo> read(const Value& v) {
    return tarvo::core::read_user_info_value(v);
  }
};
template <>
struct tarvo::base::json::ValueReader<tarvo::core::DeviceInfo> {
  static Result<tarvo::core::DeviceInfo> read(const Value& v) {
    return tarvo::core::read_device_info(v);
  }
};
template <>
struct tarvo::base::json::ValueReader<tarvo::core::Limits> {
  static Result<tarvo::core::Limits> read(const Value& v) { return tarvo::core::read_limits(v); }
};
template <>
struct tarvo::base::json::ValueReader<tarvo::core::Usage> {
  static Result<tarvo::core::Usage> read(const Value& v) { return tarvo::core::read_usage(v); }
};
template <>
struct tarvo::base::json::ValueReader<tarvo::core::ContactInfo> {
  static Result<tarvo::core::ContactInfo> read(const Value& v) {
    return tarvo::core::read_contact_info(v);
  }
};
