#pragma once
// The engine's small shared operations: notifications and what it knows of a device.

#include "tarvo/desktop/engine/engine.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::desktop {

// A desktop notification, unless the user switched notifications off.
void notify(Engine& engine, std::string title, std::string body);

struct PeerLabel {
  std::string label;        // "You", the owner's name, or the id's first 8 characters and "…"
  std::string device_name;  // "" for an unknown device
  bool operator==(const PeerLabel&) const = default;
};

// The label rule over a map the caller already holds.
PeerLabel peer_label_in(const KnownDevices& known, std::string_view device_id);
// The same under the `directory` read lock.
PeerLabel peer_label(const Engine& engine, std::string_view device_id);

struct DropTarget {
  std::string key;    // "device:{}" or "contact:{}"
  std::string title;  // device name or contact name
  bool operator==(const DropTarget&) const = default;
};
// The drop window of a known device; none for an unknown one.
std::optional<DropTarget> resolve_target(const Engine& engine, std::string_view device_id);

struct DeviceOwner {
  std::string user_id;
  bool own = false;
  bool operator==(const DeviceOwner&) const = default;
};
std::optional<DeviceOwner> known_device_owner(const Engine& engine, std::string_view device_id);

// The dial address of a target device: the parsed endpoint id with the transport addresses that
// the directory published for it, plus every relay of the settings that is a URL. Fails with
// "bad device id".
base::Result<net::PeerAddr> parse_device_id(const Engine& engine, std::string_view device_id);

}  // namespace tarvo::desktop
