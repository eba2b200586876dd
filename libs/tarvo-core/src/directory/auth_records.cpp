/*
 * Turns reply bodies from the directory into device-auth, poll, resolved-device and API-error
 * records, and writes DeviceAuthStarted back out as compact JSON. Each reader parses the whole
 * body, requires an object at its root and reads fields in order with TARVO_TRY, so the first
 * missing or mistyped field ends the read with that field's error. Fields read with opt may be
 * absent; integers go through read_signed.
 */
#include "tarvo/core/directory/auth_records.hpp"

#include "tarvo/core/directory/compact_json.hpp"

namespace tarvo::core {

namespace json = base::json;
using base::Result;

namespace {

Result<json::ObjectReader> root_object(const json::Document& doc) {
  return json::as_object(json::root_value(doc));
}

// A signed 64-bit integer: fractions, exponents and values beyond its range fail.
Result<std::int64_t> read_signed(const json::ObjectReader& o, std::string_view key) {
  // required fails when the key is absent.
  TARVO_TRY(v, o.required(key));
  // Checked before is_number_integer, which also holds for unsigned numbers, so a non-negative
  // value above INT64_MAX is refused instead of wrapping: 2^63 fails here while 5 is cast through.
  if (v.json->is_number_unsigned()) {
    auto n = v.json->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX))
      return json::value_error(v, fmt::format("invalid value: integer {}, expected i64", n));
    return static_cast<std::int64_t>(n);
  }
  // Negative integers arrive here; a fraction such as 1.5 or a string fails below with its type
  // name.
  if (v.json->is_number_integer()) return v.json->get<std::int64_t>();
  return json::value_error(v, fmt::format("invalid type: {}, expected i64", v.json->type_name()));
}

}  // namespace

Result<DeviceAuthStarted> read_device_auth_started(std::string_view body) {
  TARVO_TRY(doc, json::Document::parse(body));
  TARVO_TRY(o, root_object(doc));
  TARVO_TRY(device_code, o.req<std::string>("device_code"));
  TARVO_TRY(user_code, o.req<std::string>("user_code"));
  TARVO_TRY(verification_url, o.req<std::string>("verification_url"));
  TARVO_TRY(interval_secs, read_signed(o, "interval_secs"));
  TARVO_TRY(expires_in, read_signed(o, "expires_in"));
  return DeviceAuthStarted{std::move(device_code), std::move(user_code),
                           std::move(verification_url), interval_secs, expires_in};
}

Result<Poll> read_poll(std::string_view body) {
  TARVO_TRY(doc, json::Document::parse(body));
  TARVO_TRY(o, root_object(doc));
  TARVO_TRY(status, o.req<std::string>("status"));
  TARVO_TRY(token, o.opt<std::string>("token"));
  TARVO_TRY(user, o.opt<UserInfo>("user"));
  TARVO_TRY(device_id, o.opt<std::string>("device_id"));
  return Poll{std::move(status), std::move(token), std::move(user), std::move(device_id)};
}

Result<ResolvedDevice> read_resolved_device(std::string_view body) {
  TARVO_TRY(doc, json::Document::parse(body));
  TARVO_TRY(o, root_object(doc));
  TARVO_TRY(device, o.req<DeviceInfo>("device"));
  TARVO_TRY(user, o.req<UserInfo>("user"));
  TARVO_TRY(relation, o.req<std::string>("relation"));
  return ResolvedDevice{std::move(device), std::move(user), std::move(relation)};
}

Result<ApiError> read_api_error(std::string_view body) {
  TARVO_TRY(doc, json::Document::parse(body));
  TARVO_TRY(o, root_object(doc));
  TARVO_TRY(error, o.req<std::string>("error"));
  return ApiError{std::move(error)};
}

Result<std::optional<UserInfo>> read_user_info(const json::Value& v) {
  // JSON null becomes an empty optional; any other value must read as a whole UserInfo.
  if (v.is_null()) return std::optional<UserInfo>{};
  TARVO_TRY(u, read_user_info_value(v));
  return std::optional<UserInfo>(std::move(u));
}

// Uses the same key names read_device_auth_started requires, and OrderedJson keeps them in this
// order in the output.
std::string write_device_auth_started(DeviceAuthStarted started) {
  json::OrderedJson j;
  j["device_code"] = std::move(started.device_code);
  j["user_code"] = std::move(started.user_code);
  j["verification_url"] = std::move(started.verification_url);
  j["interval_secs"] = started.interval_secs;
  j["expires_in"] = started.expires_in;
  return compact_json(j);
}

}  // namespace tarvo::core
