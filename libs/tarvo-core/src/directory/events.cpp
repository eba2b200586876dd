/*
 * Converts directory events between their JSON text form and the `DirectoryEvent` variant.
 * `parse_directory_event` parses the message, requires an object with a text `type`, and hands the
 * tag and object to `read_fields`, which reads only the keys that tag needs.
 * `directory_event_to_json` goes the other way, writing `type` first and then that variant's
 * fields under the same key names the reader expects.
 */
#include "tarvo/core/directory/events.hpp"

namespace tarvo::core {

namespace json = base::json;
namespace ev = directory_event;
using base::Error;
using base::Result;

namespace {

// Tags with no fields return at once without looking at `o`. For the others, each field goes
// through `TARVO_TRY`, so the first missing or mistyped field ends the read with the reader's
// error and no event is built. For example, {"type":"notice","text":"hi"} gives `Notice{"hi"}`.
Result<DirectoryEvent> read_fields(std::string_view tag, const json::ObjectReader& o) {
  if (tag == "connected") return DirectoryEvent(ev::Connected{});
  if (tag == "disconnected") return DirectoryEvent(ev::Disconnected{});
  if (tag == "devices_changed") return DirectoryEvent(ev::DevicesChanged{});
  if (tag == "limits_changed") return DirectoryEvent(ev::LimitsChanged{});
  if (tag == "presence") {
    TARVO_TRY(user_id, o.req<std::string>("user_id"));
    TARVO_TRY(device_id, o.req<std::string>("device_id"));
    TARVO_TRY(online, o.req<bool>("online"));
    return DirectoryEvent(ev::Presence{std::move(user_id), std::move(device_id), online});
  }
  if (tag == "contact_request") {
    TARVO_TRY(from, o.req<UserInfo>("from"));
    // `note` may be absent, which leaves an empty optional; `from` must be a full user record.
    TARVO_TRY(note, o.opt<std::string>("note"));
    return DirectoryEvent(ev::ContactRequest{std::move(from), std::move(note)});
  }
  if (tag == "contact_updated") {
    TARVO_TRY(user_id, o.req<std::string>("user_id"));
    TARVO_TRY(status, o.req<std::string>("status"));
    return DirectoryEvent(ev::ContactUpdated{std::move(user_id), std::move(status)});
  }
  if (tag == "notice") {
    TARVO_TRY(text, o.req<std::string>("text"));
    return DirectoryEvent(ev::Notice{std::move(text)});
  }
  if (tag == "knock") {
    TARVO_TRY(from_device, o.req<std::string>("from_device"));
    TARVO_TRY(from_user, o.req<std::string>("from_user"));
    TARVO_TRY(root_name, o.req<std::string>("root_name"));
    // `total_bytes` is read as an unsigned 64-bit count, so a negative or fractional number fails.
    TARVO_TRY(total_bytes, o.req<std::uint64_t>("total_bytes"));
    return DirectoryEvent(
        ev::Knock{std::move(from_device), std::move(from_user), std::move(root_name), total_bytes});
  }
  // The unmatched tag is echoed back, so {"type":"ping"} names `ping` next to the list of accepted
  // tags.
  return Error::msg(
      "unknown variant `{}`, expected one of `connected`, `disconnected`, `presence`, "
      "`contact_request`, `contact_updated`, `devices_changed`, `limits_changed`, `notice`, "
      "`knock`",
      tag);
}

}  // namespace

Result<DirectoryEvent> parse_directory_event(std::string_view message) {
  TARVO_TRY(doc, json::Document::parse(message));
  TARVO_TRY(o, json::as_object(json::root_value(doc)));
  // The tag is a required text like any other field; `type` twice fails in the reader.
  TARVO_TRY(tag_v, o.required("type"));
  // A present but non-text tag, such as {"type":3}, fails here with the error placed at that value
  // rather than at the object.
  if (!tag_v.json->is_string()) return json::value_error(tag_v, "invalid type: expected a tag text");
  return read_fields(tag_v.json->get_ref<const std::string&>(), o);
}

// `OrderedJson` keeps insertion order, so `type` always comes first. The last `else` handles
// whichever alternative the earlier branches did not match, and it writes it as `knock`.
json::OrderedJson directory_event_to_json(const DirectoryEvent& event) {
  json::OrderedJson j;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Connected>) j["type"] = "connected";
        else if constexpr (std::is_same_v<T, ev::Disconnected>) j["type"] = "disconnected";
        else if constexpr (std::is_same_v<T, ev::DevicesChanged>) j["type"] = "devices_changed";
        else if constexpr (std::is_same_v<T, ev::LimitsChanged>) j["type"] = "limits_changed";
        else if constexpr (std::is_same_v<T, ev::Presence>) {
          j["type"] = "presence";
          j["user_id"] = e.user_id;
          j["device_id"] = e.device_id;
          j["online"] = e.online;
        } else if constexpr (std::is_same_v<T, ev::ContactRequest>) {
          j["type"] = "contact_request";
          j["from"] = user_info_to_json(e.from);
          // A missing note is written as an explicit null rather than left out, so the `note` key
          // is always present.
          j["note"] = e.note ? json::OrderedJson(*e.note) : json::OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, ev::ContactUpdated>) {
          j["type"] = "contact_updated";
          j["user_id"] = e.user_id;
          j["status"] = e.status;
        } else if constexpr (std::is_same_v<T, ev::Notice>) {
          j["type"] = "notice";
          j["text"] = e.text;
        } else {
          j["type"] = "knock";
          j["from_device"] = e.from_device;
          j["from_user"] = e.from_user;
          j["root_name"] = e.root_name;
          j["total_bytes"] = e.total_bytes;
        }
      },
      event);
  return j;
}

}  // namespace tarvo::core
