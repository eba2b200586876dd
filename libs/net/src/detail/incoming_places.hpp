#pragma once
// The places of open connections that other endpoints dialled, by peer and by source network.
// Keys cost nothing, so where the total or a network's share is full, the connection that has
// waited longest without a stream gives its place to the newcomer. Runs on the endpoint's strand.

#include "detail/half_open_places.hpp"
#include "detail/keyed_hash.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/endpoint_limits.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace tarvo::net::detail {

inline constexpr std::string_view kTooManyConnections = "too many connections";
inline constexpr std::string_view kTooManyFromPeer = "too many connections from this peer";
inline constexpr std::string_view kTooManyFromNetwork = "too many connections from this network";

class IncomingPlaces {
 public:
  using Address = boost::asio::ip::address;

  explicit IncomingPlaces(const EndpointLimits& limits) : limits_(limits) {}

  // A free place, one to be freed first (`evict`), or the reason there is none.
  struct Room {
    std::optional<std::string_view> refused;
    std::optional<PlaceTicket> evict;
  };
  Room room_for(const EndpointId& peer, const Address& from) const;

  void open(PlaceTicket t, const EndpointId& peer, const Address& from);
  // A stream was opened: the connection is in use, and keeps its place.
  void in_use(PlaceTicket t);
  void close(PlaceTicket t);

  std::size_t total() const { return places_.size(); }
  std::size_t unused() const { return unused_.size(); }

 private:
  struct Place {
    EndpointId peer;
    Address network;
    bool unused = true;
  };
  struct Network {
    std::size_t count = 0;
    std::set<PlaceTicket> unused;  // oldest first
  };

  void drop_unused(PlaceTicket t, Place& p);

  EndpointLimits limits_;
  std::unordered_map<PlaceTicket, Place> places_;
  std::set<PlaceTicket> unused_;  // all of them, oldest first
  std::unordered_map<Address, Network, IpAddressHash> networks_;
  std::unordered_map<EndpointId, std::size_t> by_peer_;
};

}  // namespace tarvo::net::detail
