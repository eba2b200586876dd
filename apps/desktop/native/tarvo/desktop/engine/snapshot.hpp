#pragma once
// AppState: the one record every view renders, built in one pass over the engine's state and sent
// whole as "tarvo://state" and as the answer of get_state.

#include "tarvo/desktop/engine/engine.hpp"
#include "tarvo/desktop/engine/views.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::desktop {

// The program's version, fixed at build time.
std::string_view program_version();
// The system this build runs on, as the front end names it.
inline constexpr std::string_view kPlatform = "linux";

struct AppState {
  std::string version;
  std::string platform;
  bool node_ready = false;
  std::string endpoint_id;
  bool logged_in = false;
  std::optional<core::UserInfo> user;
  std::optional<std::string> device_id;
  std::string device_name;
  std::string download_dir;  // display text
  std::string api_base;
  bool autostart = false;
  bool notifications = false;
  std::vector<DeviceView> own_devices;
  std::vector<ContactView> contacts;
  std::vector<ContactView> requests_in;
  std::vector<ContactView> requests_out;
  std::vector<ContactView> blocked;
  std::optional<core::Limits> limits;
  std::optional<core::Usage> usage;
  bool relay_blocked = false;
  std::vector<std::string> relays;
  bool directory_online = false;
  std::vector<TransferView> transfers;
  std::vector<OfferView> approvals;
  std::optional<std::string> update_ready;
  bool update_checking = false;
  std::optional<std::string> update_error;
};

base::json::OrderedJson to_json(const AppState& s);

// Never fails and never waits on the network; reads the settings and the account mirror under
// one hold each, and the updates, the registry and the approvals briefly inside them.
AppState snapshot(const Engine& engine);
// Broadcasts a fresh snapshot as "tarvo://state".
void emit_state(const Engine& engine);

// The node's transfers with their labels (under the account mirror's read lock), newest first;
// empty before the node runs.
std::vector<TransferView> transfer_views(const Engine& engine);

}  // namespace tarvo::desktop
