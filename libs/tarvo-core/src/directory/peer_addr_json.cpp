/*
 * Converts peer addresses between the `net` types and JSON. Each transport address is an object
 * with exactly one key naming its kind (`Relay`, `Ip` or `Custom`). The writers nest
 * `peer_addr_to_json` → `transport_addr_to_json` → `custom_to_json`, and the readers mirror that
 * as `read_peer_addr` → `read_transport_addr` → `read_custom`. The readers use `read_single_key`
 * to pick the variant and to extend the error path. Relay text is passed through `normalize_url`
 * and IP text through `parse_socket_addr`, so a value read back may differ from the input text.
 */
#include "tarvo/core/directory/peer_addr_json.hpp"

#include "directory/socket_addr_text.hpp"
#include "tarvo/core/http/url.hpp"

namespace tarvo::core {

namespace json = base::json;
using base::Error;
using base::Result;

namespace {

// An inline custom address must carry exactly this many bytes, whatever its `size` field says.
constexpr std::size_t kInlineSlots = 30;

// Heap data is written as {"id":n,"data":{"Heap":[...]}}. Inline data is written as
// {"id":n,"data":{"Inline":{"size":s,"data":[...]}}}.
json::OrderedJson custom_to_json(const net::CustomAddr& c) {
  json::OrderedJson data;
  if (c.heap) {
    data["Heap"] = c.data;
  } else {
    json::OrderedJson inline_form;
    inline_form["size"] = c.inline_size;
    inline_form["data"] = c.data;
    data["Inline"] = std::move(inline_form);
  }
  json::OrderedJson out;
  out["id"] = c.id;
  out["data"] = std::move(data);
  return out;
}

// An object with exactly one key, the name of a variant.
Result<std::pair<std::string, json::Value>> read_single_key(const json::Value& v,
                                                            std::string_view what) {
  // Non-objects fail here, and so do objects with zero keys or with two or more keys: both {} and
  // {"Ip":"a","Relay":"b"} are rejected.
  if (!v.json->is_object() || v.json->size() != 1)
    return json::value_error(v, fmt::format("invalid {}: expected an object with one key", what));
  auto it = v.json->begin();
  const std::string& key = it.key();
  const json::Json& inner = *it;
  // The document is asked whether the source text repeated this key, so that {"Ip":"a","Ip":"b"}
  // fails instead of quietly keeping one of the values.
  if (v.doc->duplicated(*v.json, key))
    return json::value_error(v, fmt::format("invalid {}: key `{}` twice", what, key));
  // The inner value's path is the key alone at the root, and otherwise the parent path, a dot and
  // the key. This lets errors point into the variant.
  return std::pair{key, json::Value{v.doc, &inner, v.path.empty() ? key : v.path + "." + key}};
}

Result<net::CustomAddr> read_custom(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  TARVO_TRY(id, o.req<std::uint64_t>("id"));
  TARVO_TRY(data_v, o.required("data"));
  TARVO_TRY(form, read_single_key(data_v, "custom address data"));
  net::CustomAddr out;
  out.id = id;
  // Heap bytes are taken at any length, and `inline_size` is left at its default.
  if (form.first == "Heap") {
    out.heap = true;
    TARVO_TRY(bytes, json::read_value<std::vector<std::uint8_t>>(form.second));
    out.data = std::move(bytes);
    return out;
  }
  if (form.first != "Inline")
    return json::value_error(form.second, fmt::format("unknown variant `{}`, expected `Inline` or `Heap`", form.first));
  TARVO_TRY(inl, json::as_object(form.second));
  // `size` is read as an 8-bit unsigned value, so anything above 255 fails. It is not compared
  // with the byte count.
  TARVO_TRY(size, inl.req<std::uint8_t>("size"));
  TARVO_TRY(bytes, inl.req<std::vector<std::uint8_t>>("data"));
  // For example, 29 bytes gives "invalid length 29, expected an array of 30 bytes".
  if (bytes.size() != kInlineSlots)
    return json::value_error(form.second, fmt::format("invalid length {}, expected an array of 30 bytes", bytes.size()));
  out.inline_size = size;
  out.data = std::move(bytes);
  return out;
}

}  // namespace

// The result is always a one-key object. A relay becomes its URL text, an IP becomes the
// `socket_addr_to_string` text, and any other alternative goes through `custom_to_json`.
json::OrderedJson transport_addr_to_json(const net::TransportAddr& addr) {
  json::OrderedJson out = json::OrderedJson::object();
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, net::RelayUrl>) out["Relay"] = a.url;
        else if constexpr (std::is_same_v<T, net::IpAddr>) out["Ip"] = socket_addr_to_string(a);
        else out["Custom"] = custom_to_json(a);
      },
      addr);
  return out;
}

json::OrderedJson peer_addr_to_json(const net::PeerAddr& addr) {
  json::OrderedJson out;
  // The id is written as text and read back through `EndpointId::parse`.
  out["id"] = addr.id.to_string();
  json::OrderedJson addrs = json::OrderedJson::array();
  for (const auto& a : addr.addrs) addrs.push_back(transport_addr_to_json(a));
  out["addrs"] = std::move(addrs);
  return out;
}

Result<net::TransportAddr> read_transport_addr(const json::Value& v) {
  TARVO_TRY(kind, read_single_key(v, "transport address"));
  auto& [name, inner] = kind;
  if (name == "Relay") {
    TARVO_TRY(text, json::as_string(inner));
    auto url = normalize_url(text);
    // A normalization failure is reported at the inner text value, not at the wrapping object.
    if (!url) return json::value_error(inner, url.error().message());
    return net::TransportAddr(net::RelayUrl{std::move(*url)});
  }
  if (name == "Ip") {
    TARVO_TRY(text, json::as_string(inner));
    auto ep = parse_socket_addr(text);
    if (!ep) return json::value_error(inner, ep.error().message());
    return net::TransportAddr(*ep);
  }
  if (name == "Custom") {
    TARVO_TRY(c, read_custom(inner));
    return net::TransportAddr(std::move(c));
  }
  // An unknown kind is reported at the outer object, naming the key that was found.
  return json::value_error(v, fmt::format("unknown variant `{}`, expected one of `Relay`, `Ip`, `Custom`", name));
}

Result<net::PeerAddr> read_peer_addr(const json::Value& v) {
  TARVO_TRY(o, json::as_object(v));
  TARVO_TRY(id_v, o.required("id"));
  TARVO_TRY(id_text, json::as_string(id_v));
  auto id = net::EndpointId::parse(id_text);
  // The parse error is prefixed with "invalid endpoint id" and placed at the `id` value.
  if (!id) return json::value_error(id_v, fmt::format("invalid endpoint id: {}", id.error().message()));
  TARVO_TRY(addrs_v, o.required("addrs"));
  TARVO_TRY(items, json::as_array(addrs_v));
  net::PeerAddr out;
  out.id = *id;
  for (const auto& item : items) {
    // The first bad entry ends the whole read; no partial address list is returned.
    TARVO_TRY(a, read_transport_addr(item));
    out.addrs.insert(std::move(a));
  }
  return out;
}

}  // namespace tarvo::core
