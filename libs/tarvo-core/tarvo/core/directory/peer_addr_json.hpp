#pragma once
// The JSON form of an endpoint's address record as the directory stores and returns it:
// {"id": "<64 hex>", "addrs": [{"Relay": url} | {"Ip": "addr:port"} | {"Custom": {...}}]}.

#include "tarvo/base/strict_json.hpp"
#include "tarvo/net/peer_addr.hpp"

namespace tarvo::core {

base::json::OrderedJson transport_addr_to_json(const net::TransportAddr& addr);
base::json::OrderedJson peer_addr_to_json(const net::PeerAddr& addr);

base::Result<net::TransportAddr> read_transport_addr(const base::json::Value& v);
base::Result<net::PeerAddr> read_peer_addr(const base::json::Value& v);

}  // namespace tarvo::core

template <>
struct tarvo::base::json::ValueReader<tarvo::net::PeerAddr> {
  static Result<tarvo::net::PeerAddr> read(const Value& v) { return tarvo::core::read_peer_addr(v); }
};
