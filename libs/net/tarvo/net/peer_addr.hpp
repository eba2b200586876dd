#pragma once
// Where an endpoint can be reached: its id and a set of transport addresses.

#include "tarvo/net/endpoint_id.hpp"

#include <boost/asio/ip/udp.hpp>

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tarvo::net {

// A relay server's URL in its normalised (WHATWG) text form.
struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

// A transport this layer does not know, carried unchanged: the id and the bytes in the form they
// came in (inline: `size` of exactly 30 stored numbers; heap: all numbers).
struct CustomAddr {
  std::uint64_t id = 0;
  bool heap = false;
  std::uint8_t inline_size = 0;
  std::vector<std::uint8_t> data;
  auto operator<=>(const CustomAddr&) const = default;
};

using IpAddr = boost::asio::ip::udp::endpoint;
using TransportAddr = std::variant<RelayUrl, IpAddr, CustomAddr>;

struct PeerAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;  // a set: each address once, order without meaning

  bool operator==(const PeerAddr&) const = default;
  std::vector<IpAddr> ip_addrs() const;
  std::vector<RelayUrl> relay_urls() const;
};

// One network path of a connection as the connection reports it: a relay path's remote is the
// relay's URL.
struct PathInfo {
  TransportAddr remote;
  bool selected = false;   // the path the connection's packets take now
  bool validated = false;  // the peer answered on it (the path of the handshake counts)
  // QUIC packet bytes this connection sent and received on the path.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  bool operator==(const PathInfo&) const = default;
};

inline std::vector<IpAddr> PeerAddr::ip_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& a : addrs)
    if (auto* ip = std::get_if<IpAddr>(&a)) out.push_back(*ip);
  return out;
}

inline std::vector<RelayUrl> PeerAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs)
    if (auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  return out;
}

}  // namespace tarvo::net
