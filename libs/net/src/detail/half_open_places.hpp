#pragma once
// The places of other hosts' handshakes: those in progress and completed ones nobody has accepted
// yet, by source address and by source network. Where a cap binds, a newcomer may take the place
// of a handshake still in progress: the oldest of a busier source than its own, else the oldest of
// its own source once that has taken longer than a real handshake does. A completed handshake's
// place is never taken. Runs on the endpoint's strand.

#include "detail/keyed_hash.hpp"
#include "tarvo/net/endpoint_limits.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>

namespace tarvo::net::detail {

using PlaceTicket = std::uint64_t;

class HalfOpenPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;

  explicit HalfOpenPlaces(const EndpointLimits& limits) : limits_(limits) {}

  // Whether a handshake from `from` finds a place: free, or one to be freed first (`evict`).
  struct Room {
    bool found = false;
    std::optional<PlaceTicket> evict;
  };
  Room room_for(const Address& from, Clock::time_point now) const;

  void open(PlaceTicket t, const Address& from, Clock::time_point now);
  // The handshake completed: its place is no longer anybody else's to take.
  void complete(PlaceTicket t);
  void close(PlaceTicket t);

  std::size_t total() const { return places_.size(); }
  std::size_t from_addr(const Address& a) const;

 private:
  struct Place {
    Address addr, network;
    Clock::time_point since;
    bool in_progress = true;
  };
  struct Source {
    std::size_t count = 0;
    std::set<PlaceTicket> in_progress;  // oldest first
  };
  struct Network {
    std::size_t count = 0;
    std::size_t in_progress = 0;
    std::unordered_map<Address, Source, IpAddressHash> addrs;
  };

  // The oldest handshake in progress of the network's busiest address, where that address is
  // busier than `own`; else the network's oldest if stale.
  std::optional<PlaceTicket> victim_in(const Network& n, const Address& own, Clock::time_point now) const;
  std::optional<PlaceTicket> if_stale(std::optional<PlaceTicket> t, Clock::time_point now) const;
  void drop_in_progress(PlaceTicket t, Place& p);

  EndpointLimits limits_;
  std::unordered_map<PlaceTicket, Place> places_;
  std::set<PlaceTicket> in_progress_;  // all of them, oldest first
  std::unordered_map<Address, Network, IpAddressHash> networks_;
};

}  // namespace tarvo::net::detail
