/*
 * Mirrors the signed-in account's directory data inside the guarded state_ and answers lookups
 * from it: own devices, contacts and their presence, the known-device map, and refusal times.
 * Writers fed by a refresh pass the session their data was fetched under to change_in and return
 * its boolean result, so a caller can stop when the write did not apply. clear and note_refused
 * write without a session. Each reader takes one read of state_ and returns values built from it.
 */
#include "tarvo/desktop/engine/account_mirror.hpp"

namespace tarvo::desktop {

// A known device gets its owner's name, or "You" for an own device, together with its device name.
// An unknown id gets its first eight characters with an ellipsis and no device name.
PeerLabel peer_label_in(const KnownDevices& known, std::string_view device_id) {
  if (auto it = known.find(std::string(device_id)); it != known.end())
    return {it->second.own ? "You" : it->second.user_name, it->second.device_name};
  // Eight characters, not bytes: a device id is ASCII, but a text from elsewhere need not be.
  std::size_t end = 0;
  // Each pass steps over one lead byte and its continuation bytes, so a multibyte character is
  // never cut. For example, "abcdefghij" stops with end at 8 and gives "abcdefgh…"; a shorter id
  // is shown whole, still with the ellipsis.
  for (int chars = 0; end < device_id.size() && chars < 8; ++chars) {
    ++end;
    while (end < device_id.size() && (static_cast<unsigned char>(device_id[end]) & 0xc0) == 0x80)
      ++end;
  }
  return {std::string(device_id.substr(0, end)) + "…", ""};
}

namespace {

// Every entry with this id is updated, not only the first.
void mark_seen(std::vector<core::DeviceInfo>& devices, std::string_view device_id, bool online,
               std::uint64_t now) {
  for (auto& device : devices) {
    if (device.id != device_id) continue;
    device.online = online;
    device.last_seen = now;
  }
}

}  // namespace

// Also republishes the trusted set from the now empty map, so it is replaced with an empty list.
// resolve_attempts and relay_blocked are left as they are.
void AccountMirror::clear() {
  state_.write([this](DirectoryState& d) {
    d.me.reset();
    d.contacts.clear();
    d.known_devices.clear();
    d.directory_online = false;
    publish_trusted(d);
  });
}

// Ids that do not parse as an endpoint id are skipped rather than failing the whole list.
void AccountMirror::publish_trusted(const DirectoryState& d) {
  std::vector<net::EndpointId> ids;
  ids.reserve(d.known_devices.size());
  for (const auto& [device_id, device] : d.known_devices)
    if (auto id = net::EndpointId::parse(device_id); id.ok()) ids.push_back(*id);
  trusted_->replace(std::move(ids));
}

bool AccountMirror::take_account(std::uint64_t session, core::MeResponse me) {
  return change_in(session, [&](DirectoryState& d) {
    // The account's devices as listed now: one removed from the account is no longer trusted.
    std::erase_if(d.known_devices, [](const auto& entry) { return entry.second.own; });
    // Own entries are written after the erase, so an id that also sits in a contact's entry is
    // overwritten and marked own.
    for (const auto& device : me.devices)
      d.known_devices[device.id] = KnownDevice{me.user.id, me.user.name, device.name, true};
    d.relay_blocked = me.relay_blocked;
    d.me = std::move(me);
  });
}

// Mirror of take_account: it drops every non-own entry and adds back only devices of contacts
// whose status is exactly "accepted". The full contacts list, non-accepted ones included, is still
// stored whole.
bool AccountMirror::take_contacts(std::uint64_t session, std::vector<core::ContactInfo> contacts) {
  return change_in(session, [&](DirectoryState& d) {
    // Only accepted contacts may send; a contact that is blocked, pending or gone loses its
    // devices' entries here.
    std::erase_if(d.known_devices, [](const auto& entry) { return !entry.second.own; });
    for (const auto& contact : contacts) {
      if (contact.status != "accepted") continue;
      // A contact device with the same id as an own device overwrites that entry and marks it not
      // own.
      for (const auto& device : contact.devices)
        d.known_devices[device.id] =
            KnownDevice{contact.user.id, contact.user.name, device.name, false};
    }
    d.contacts = std::move(contacts);
  });
}

bool AccountMirror::set_online(std::uint64_t session, bool online) {
  return change_in(session, [&](DirectoryState& d) { d.directory_online = online; });
}

// The same id may appear among contacts and own devices; every match gets the same flag and time.
bool AccountMirror::mark_presence(std::uint64_t session, std::string_view device_id, bool online,
                                  std::uint64_t now) {
  return change_in(session, [&](DirectoryState& d) {
    for (auto& contact : d.contacts) mark_seen(contact.devices, device_id, online, now);
    if (d.me) mark_seen(d.me->devices, device_id, online, now);
  });
}

bool AccountMirror::learn_device(std::uint64_t session, const std::string& device_id,
                                 KnownDevice device) {
  return change_in(session,
                   [&](DirectoryState& d) { d.known_devices[device_id] = std::move(device); });
}

// Keeps only the latest refusal per device id; nothing here removes entries.
void AccountMirror::note_refused(const std::string& device_id, base::Clock::time_point at) {
  state_.write([&](DirectoryState& d) { d.resolve_attempts[device_id] = at; });
}

// True only while less than `retry` has passed since the stored time. For example, with a refusal
// at t and retry of 30 s, the answer is true at t+29 s and false at t+30 s. A device never refused
// is never recent.
bool AccountMirror::recently_refused(const std::string& device_id, base::Clock::time_point now,
                                     base::Clock::duration retry) const {
  return state_.read([&](const DirectoryState& d) {
    auto it = d.resolve_attempts.find(device_id);
    return it != d.resolve_attempts.end() && now - it->second < retry;
  });
}

PeerLabel AccountMirror::peer_label(std::string_view device_id) const {
  return state_.read(
      [&](const DirectoryState& d) { return peer_label_in(d.known_devices, device_id); });
}

// Own devices are addressed one by one: "device:" plus the device id, titled with the device name.
// A contact's devices share one target: "contact:" plus the user id, titled with the user name.
std::optional<DropTarget> AccountMirror::drop_target(std::string_view device_id) const {
  return state_.read([&](const DirectoryState& d) -> std::optional<DropTarget> {
    auto it = d.known_devices.find(std::string(device_id));
    if (it == d.known_devices.end()) return std::nullopt;
    if (it->second.own)
      return DropTarget{"device:" + std::string(device_id), it->second.device_name};
    return DropTarget{"contact:" + it->second.user_id, it->second.user_name};
  });
}

std::optional<DeviceOwner> AccountMirror::device_owner(std::string_view device_id) const {
  return state_.read([&](const DirectoryState& d) -> std::optional<DeviceOwner> {
    auto it = d.known_devices.find(std::string(device_id));
    if (it == d.known_devices.end()) return std::nullopt;
    return DeviceOwner{it->second.user_id, it->second.own};
  });
}

// An own device wins only if it has an address. Otherwise the first contact listing the id
// supplies its address, which may itself be empty; with no match the result is nullopt.
std::optional<net::PeerAddr> AccountMirror::published_addr(std::string_view device_id) const {
  return state_.read([&](const DirectoryState& d) -> std::optional<net::PeerAddr> {
    auto first = [&](const std::vector<core::DeviceInfo>& devices) -> const core::DeviceInfo* {
      for (const auto& device : devices)
        if (device.id == device_id) return &device;
      return nullptr;
    };
    if (d.me)
      if (const auto* own = first(d.me->devices); own && own->addr) return own->addr;
    for (const auto& contact : d.contacts)
      if (const auto* theirs = first(contact.devices)) return theirs->addr;
    return std::nullopt;
  });
}

// Empty until an account has been taken.
std::optional<core::Limits> AccountMirror::limits() const {
  return state_.read([](const DirectoryState& d) -> std::optional<core::Limits> {
    if (!d.me) return std::nullopt;
    return d.me->limits;
  });
}

}  // namespace tarvo::desktop
