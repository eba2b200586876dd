#pragma once
// The engine's records besides the settings: what it knows of the account and the offers waiting
// for the user.

#include "tarvo/base/async/time.hpp"
#include "tarvo/core/directory/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::desktop {

// A device whose owner the engine knows; keyed by the device id text.
struct KnownDevice {
  std::string user_id;
  std::string user_name;
  std::string device_name;
  bool own = false;  // one of the signed-in user's devices
  bool operator==(const KnownDevice&) const = default;
};

using KnownDevices = std::unordered_map<std::string, KnownDevice>;

// The signed-in account as the directory told it; emptied at sign-out.
struct DirectoryState {
  std::optional<core::MeResponse> me;
  std::vector<core::ContactInfo> contacts;  // in the directory's order
  KnownDevices known_devices;
  // Device id -> when resolving that sender last failed.
  std::unordered_map<std::string, base::Clock::time_point> resolve_attempts;
  bool directory_online = false;
  bool relay_blocked = false;
};

// An incoming offer that waits for the user.
struct PendingOffer {
  std::string id;  // transfer id text
  std::string peer_user_id;
  std::string sender_device_id;  // the connected device, whose owner must stay a contact
  std::string peer_name;
  std::string peer_device;
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  std::uint64_t serial = 0;  // this record's own key: two offers may share a transfer id
};

}  // namespace tarvo::desktop
