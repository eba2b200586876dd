#pragma once
// The records the front end renders, built fresh from the engine's state, and their JSON forms:
// every key always written, in this order, an absent value as null.

#include "tarvo/base/strict_json.hpp"
#include "tarvo/core/directory/records.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"
#include "tarvo/desktop/engine/engine_state.hpp"
#include "tarvo/desktop/engine/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::desktop {

struct DeviceView {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  bool is_current = false;
  std::optional<std::uint64_t> last_seen;
};

struct ContactView {
  core::UserInfo user;
  std::string status;
  std::optional<std::string> note;
  std::vector<DeviceView> devices;
  std::optional<std::string> folder;  // the contact's receive folder
  bool online = false;
  bool auto_accept = false;
};

struct OfferView {
  std::string id;
  std::string peer_user_id;
  std::string peer_name;
  std::string peer_device;
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
};

// A transfer snapshot with the peer's labels.
struct TransferView {
  core::TransferSnapshot snapshot;
  std::string peer_name;
  std::string peer_device;
};

// `own_device_id` marks the current device.
std::vector<DeviceView> to_device_views(const std::vector<core::DeviceInfo>& devices,
                                        std::string_view own_device_id);
// The contacts whose status is exactly `status`, in their order.
std::vector<ContactView> contacts_with_status(const std::vector<core::ContactInfo>& contacts,
                                              std::string_view status, std::string_view own_device_id,
                                              const Settings& settings);
std::vector<OfferView> clone_offer_views(const std::vector<PendingOffer>& offers);
// Keeps the order; the labels come from `known`, which the caller holds.
std::vector<TransferView> to_transfer_views(std::vector<core::TransferSnapshot> snapshots,
                                            const KnownDevices& known);

base::json::OrderedJson to_json(const DeviceView& v);
base::json::OrderedJson to_json(const ContactView& v);
base::json::OrderedJson to_json(const OfferView& v);
base::json::OrderedJson to_json(const TransferView& v);

template <typename T>
base::json::OrderedJson to_json_array(const std::vector<T>& items) {
  auto out = base::json::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// An optional value or null.
template <typename T>
base::json::OrderedJson or_null(const std::optional<T>& v) {
  return v ? base::json::OrderedJson(*v) : base::json::OrderedJson(nullptr);
}

// The JSON text of an event payload; invalid UTF-8 (never expected) becomes U+FFFD.
std::string payload_text(const base::json::OrderedJson& j);

}  // namespace tarvo::desktop
