#include "tarvo/desktop/engine/lookups.hpp"

#include "tarvo/core/http/url.hpp"

namespace tarvo::desktop {

void notify(Engine& engine, std::string title, std::string body) {
  bool on = engine.settings.read([](const Settings& s) { return s.notifications; });
  if (on) engine.app->notify(std::move(title), std::move(body));
}

PeerLabel peer_label_in(const KnownDevices& known, std::string_view device_id) {
  if (auto it = known.find(std::string(device_id)); it != known.end())
    return {it->second.own ? "You" : it->second.user_name, it->second.device_name};
  // Eight characters, not bytes: a device id is ASCII, but a text from elsewhere need not be.
  std::size_t end = 0;
  for (int chars = 0; end < device_id.size() && chars < 8; ++chars) {
    ++end;
    while (end < device_id.size() && (static_cast<unsigned char>(device_id[end]) & 0xc0) == 0x80) ++end;
  }
  return {std::string(device_id.substr(0, end)) + "…", ""};
}

PeerLabel peer_label(const Engine& engine, std::string_view device_id) {
  return engine.directory.read(
      [&](const DirectoryState& d) { return peer_label_in(d.known_devices, device_id); });
}

std::optional<DropTarget> resolve_target(const Engine& engine, std::string_view device_id) {
  return engine.directory.read([&](const DirectoryState& d) -> std::optional<DropTarget> {
    auto it = d.known_devices.find(std::string(device_id));
    if (it == d.known_devices.end()) return std::nullopt;
    if (it->second.own) return DropTarget{"device:" + std::string(device_id), it->second.device_name};
    return DropTarget{"contact:" + it->second.user_id, it->second.user_name};
  });
}

std::optional<DeviceOwner> known_device_owner(const Engine& engine, std::string_view device_id) {
  return engine.directory.read([&](const DirectoryState& d) -> std::optional<DeviceOwner> {
    auto it = d.known_devices.find(std::string(device_id));
    if (it == d.known_devices.end()) return std::nullopt;
    return DeviceOwner{it->second.user_id, it->second.own};
  });
}

base::Result<net::PeerAddr> parse_device_id(const Engine& engine, std::string_view device_id) {
  auto id = net::EndpointId::parse(device_id);
  if (!id) return base::Error("bad device id");

  // The first device with this id that has a published address: own devices, then contacts'.
  auto published = engine.directory.read([&](const DirectoryState& d) -> std::optional<net::PeerAddr> {
    auto first_addr = [&](const std::vector<core::DeviceInfo>& devices) -> const core::DeviceInfo* {
      for (const auto& device : devices)
        if (device.id == device_id) return &device;
      return nullptr;
    };
    if (d.me)
      if (const auto* own = first_addr(d.me->devices); own && own->addr) return own->addr;
    for (const auto& contact : d.contacts)
      if (const auto* theirs = first_addr(contact.devices)) return theirs->addr;
    return std::nullopt;
  });

  // Only the transport addresses are taken from the record: the files go to the device that was
  // chosen, whatever id the record itself names.
  net::PeerAddr addr{*id, {}};
  if (published) addr.addrs = std::move(published->addrs);
  engine.settings.read([&](const Settings& s) {
    for (const auto& relay : s.relays)
      if (auto url = core::normalize_url(relay)) addr.addrs.insert(net::RelayUrl{std::move(*url)});
  });
  return addr;
}

}  // namespace tarvo::desktop
