#pragma once
// What the presence socket delivers: the service's pushed news and the socket's own state.

#include "tarvo/core/directory/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvo::core {

namespace directory_event {
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct Presence {
  std::string user_id;
  std::string device_id;
  bool online = false;
  bool operator==(const Presence&) const = default;
};
struct ContactRequest {
  UserInfo from;
  std::optional<std::string> note;
  bool operator==(const ContactRequest&) const = default;
};
struct ContactUpdated {
  std::string user_id;
  std::string status;
  bool operator==(const ContactUpdated&) const = default;
};
struct DevicesChanged {
  bool operator==(const DevicesChanged&) const = default;
};
struct LimitsChanged {
  bool operator==(const LimitsChanged&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct Knock {
  std::string from_device;
  std::string from_user;
  std::string root_name;
  std::uint64_t total_bytes = 0;
  bool operator==(const Knock&) const = default;
};
}  // namespace directory_event

using DirectoryEvent =
    std::variant<directory_event::Connected, directory_event::Disconnected,
                 directory_event::Presence, directory_event::ContactRequest,
                 directory_event::ContactUpdated, directory_event::DevicesChanged,
                 directory_event::LimitsChanged, directory_event::Notice, directory_event::Knock>;

// One websocket text message as one event; the "type" tag may stand anywhere in the object.
base::Result<DirectoryEvent> parse_directory_event(std::string_view message);

// The event's JSON form, tag first: what the service pushes.
base::json::OrderedJson directory_event_to_json(const DirectoryEvent& event);

}  // namespace tarvo::core
