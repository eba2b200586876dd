/*
 * Reads typed values out of a command's JSON arguments. find looks up a key only when the
 * arguments are an object, so arguments of any other shape read as every key missing. Each reader
 * turns a missing key or a value of the wrong JSON type into an Error built by invalid, which
 * names both the key and the command, and type_name supplies the found type for those messages.
 */
#include "commands/command_args.hpp"

namespace tarvo::desktop {

using base::Error;
using base::Result;
using base::json::Json;

namespace {

// Every type not named below, the integer and floating kinds included, falls to the default and
// reads as "a number".
std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

}  // namespace

const Json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::invalid(std::string_view key, std::string_view complaint) const {
  return Error::msg("invalid args `{}` for command `{}`: {}", key, command_, complaint);
}

Error CommandArgs::missing(std::string_view key) const {
  // The command appears twice, once in invalid's frame and once in the complaint: key "id" on
  // "cancel_transfer" gives "invalid args `id` for command `cancel_transfer`: command
  // cancel_transfer missing required key id".
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, fmt::format("expected a string, found {}", type_name(*v)));
  return v->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const auto* v = find(key);
  // Unlike text, a missing key and an explicit null both read as none here; only another JSON type
  // is an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return invalid(key, fmt::format("expected a string or null, found {}", type_name(*v)));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> CommandArgs::flag(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, fmt::format("expected a boolean, found {}", type_name(*v)));
  return v->get<bool>();
}

Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array())
    return invalid(key, fmt::format("expected an array of strings, found {}", type_name(*v)));
  std::vector<std::string> out;
  out.reserve(v->size());
  // The first item that is not a string fails the whole read, and nothing collected so far is
  // returned.
  for (const auto& item : *v) {
    if (!item.is_string())
      return invalid(key, fmt::format("expected an array of strings, found {} in it", type_name(item)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Error state_missing(std::string_view command) {
  return Error::msg(
      "state not managed for field `engine` on command `{}`: the state must be registered before "
      "the command is used",
      command);
}

}  // namespace tarvo::desktop
