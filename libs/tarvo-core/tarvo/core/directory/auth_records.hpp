#pragma once
// The records of the device-code sign-in, of resolving an unknown device and of a failed request.

#include "tarvo/core/directory/records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::core {

struct DeviceAuthStarted {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::int64_t interval_secs = 0;  // signed, as the service writes them
  std::int64_t expires_in = 0;
  bool operator==(const DeviceAuthStarted&) const = default;
};

struct Poll {
  std::string status;  // "pending", "approved" or what else the service says
  std::optional<std::string> token;
  std::optional<UserInfo> user;
  std::optional<std::string> device_id;
};

struct ResolvedDevice {
  DeviceInfo device;
  UserInfo user;
  std::string relation;  // "own", "contact" or another text meaning neither
};

struct ApiError {
  std::string error;
};

base::Result<DeviceAuthStarted> read_device_auth_started(std::string_view body);
base::Result<Poll> read_poll(std::string_view body);
base::Result<ResolvedDevice> read_resolved_device(std::string_view body);
base::Result<ApiError> read_api_error(std::string_view body);

// The settings file's `user` value: null gives no user.
base::Result<std::optional<UserInfo>> read_user_info(const base::json::Value& v);

// Compact JSON with the five keys in order, for the front end.
std::string write_device_auth_started(DeviceAuthStarted started);

}  // namespace tarvo::core
