#pragma once
// The places of open connections that other endpoints dialled, by peer, by trust, by source
// network and by address. Keys cost nothing, so a place is kept by what its connection does and by
// how much its source holds, not by who holds it: trusted peers have places untrusted ones cannot
// take; among the untrusted, once their pool is full, a busier network gives way to a quieter one,
// within a network a busier address to a quieter one, and otherwise the connection idle longest
// (no stream, or no transfer moved for a while) to the newcomer. One busy host, or a few, cannot
// crowd out the rest however fast they dial. Runs on the endpoint's strand.

#include "detail/half_open_places.hpp"
#include "detail/keyed_hash.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/endpoint_limits.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarvo::net::detail {

inline constexpr std::string_view kTooManyConnections = "too many connections";
inline constexpr std::string_view kTooManyFromPeer = "too many connections from this peer";
inline constexpr std::string_view kTooManyFromNetwork = "too many connections from this network";

class IncomingPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;
  explicit IncomingPlaces(const EndpointLimits& limits) : limits_(limits) {}

  // A free place, one to be freed first (`evict`), or the reason there is none.
  struct Room {
    std::optional<std::string_view> refused;
    std::optional<PlaceTicket> evict;
  };
  Room room_for(const EndpointId& peer, const Address& from, bool trusted,
                Clock::time_point now) const;

  void open(PlaceTicket t, const EndpointId& peer, const Address& from, bool trusted,
            Clock::time_point now);
  // A stream was opened: the connection is in use.
  void in_use(PlaceTicket t);
  // The connection moved a transfer forward (`progress_bytes` more).
  void moved(PlaceTicket t, Clock::time_point now);
  void close(PlaceTicket t);

  std::size_t total() const { return places_.size(); }
  // Whether `more` places held elsewhere (handshakes on their way here) leave nothing that a
  // newcomer could have: every place taken, and each trusted or moving a transfer forward.
  bool full_with(std::size_t more, Clock::time_point now) const;

 private:
  using Since = std::pair<Clock::time_point, PlaceTicket>;
  // The untrusted places of all, of a network or of an address, by what they do.
  struct Holders {
    std::size_t count = 0;
    std::set<Since> streamless;  // by opening
    std::set<Since> fresh;       // in use, never moved; by opening
    std::set<Since> moved;       // by the last move
    // The place to give up first: the one idle longest of those without a stream past its due
    // and those in use past the grace; failing that, with `unmoved_too`, the oldest that has
    // never moved a transfer forward.
    std::optional<PlaceTicket> victim(Clock::time_point now, const EndpointLimits& l,
                                      bool unmoved_too) const;
  };
  struct Network {
    Holders all;
    std::unordered_map<Address, Holders, IpAddressHash> addrs;
  };
  struct Place {
    EndpointId peer;
    Address addr, network;
    bool trusted = false;
    bool in_use = false;
    bool has_moved = false;
    Clock::time_point since;  // opened, or last moved
  };

  void unlist(PlaceTicket t, const Place& p);
  void list(PlaceTicket t, const Place& p);
  // Of the groups (networks or addresses) holding more than `beyond` places, the one holding most
  // that has a place moving nothing, and that place.
  template <typename Groups, typename HoldersOf>
  std::optional<PlaceTicket> taken_back(const Groups& groups, HoldersOf holders_of,
                                        std::size_t beyond, Clock::time_point now) const;

  EndpointLimits limits_;
  std::unordered_map<PlaceTicket, Place> places_;
  Holders untrusted_;
  std::unordered_map<Address, Network, IpAddressHash> networks_;
  std::unordered_map<EndpointId, std::size_t> by_peer_;
};

}  // namespace tarvo::net::detail
