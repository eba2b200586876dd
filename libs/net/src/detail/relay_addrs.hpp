#pragma once
// ngtcp2 knows paths only by socket addresses, so relayed paths get virtual ones from the discard
// prefix 100::/64: one local address per relay, and one remote address per (relay, peer id), stable
// for the endpoint's life so that ngtcp2 sees one distinct path for each.

#include "detail/keyed_hash.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

namespace tarvo::net::detail {

class RelayAddrs {
 public:
  using udp = boost::asio::ip::udp;
  struct Target {
    std::size_t relay = 0;
    EndpointId peer;
  };

  // Beyond this many peers, addresses that no connection uses are forgotten.
  static constexpr std::size_t kMaxRemotes = 4096;

  static udp::endpoint local_for(std::size_t relay);
  static bool is_virtual(const udp::endpoint& a);

  // The peer's address at a relay, made on first use.
  udp::endpoint remote_for(std::size_t relay, const EndpointId& peer);
  std::optional<Target> lookup(const udp::endpoint& remote) const;
  // Forgets the addresses for which `in_use` is false, once there are too many.
  void prune(const std::function<bool(const udp::endpoint&)>& in_use);
  std::size_t size() const { return targets_.size(); }

 private:
  struct PeerKey {
    std::size_t relay;
    EndpointId peer;
    bool operator==(const PeerKey&) const = default;
  };
  struct PeerKeyHash {
    std::size_t operator()(const PeerKey& k) const { return keyed_hash(k.peer.span()) ^ k.relay; }
  };

  std::uint32_t next_slot_ = 1;
  std::unordered_map<udp::endpoint, Target, UdpEndpointHash> targets_;
  std::unordered_map<PeerKey, udp::endpoint, PeerKeyHash> by_peer_;
};

}  // namespace tarvo::net::detail
