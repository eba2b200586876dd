#pragma once
// The admission's places that connections hold, and which connection holds each, so that a
// verdict that frees a place can close its holder. Runs on the endpoint's strand.

#include "detail/admission.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/endpoint_limits.hpp"
#include "tarvo/net/trusted_peers.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarvo::net::detail {

class ConnImpl;

class ConnPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;

  ConnPlaces(EndpointLimits limits, std::shared_ptr<const TrustedPeers> trusted)
      : admission_(limits), trusted_(std::move(trusted)) {}

  // Its verdicts on new handshakes and its counts.
  const Admission& admission() const { return admission_; }

  // A server connection's handshake from `from` takes a half-open place.
  PlaceTicket open_half(const Address& from, const std::shared_ptr<ConnImpl>& holder);
  void complete_half(PlaceTicket t) { admission_.complete_half(t); }
  void close_half(PlaceTicket t);

  // A server connection's handshake with `peer` completed: the place it holds among the open
  // connections, or why it has none. Where another connection gives its place up for it, that
  // one is closed first.
  struct Incoming {
    std::optional<PlaceTicket> place;
    std::string_view refused;
  };
  Incoming open_incoming(const EndpointId& peer, const Address& from,
                         const std::shared_ptr<ConnImpl>& holder, Clock::time_point now);
  void in_use(PlaceTicket t) { admission_.in_use(t); }
  void moved(PlaceTicket t, Clock::time_point now) { admission_.moved(t, now); }
  void close_incoming(PlaceTicket t);

  // Closes the connection holding the place, telling its peer why.
  void evict(PlaceTicket t, std::string_view reason);

 private:
  Admission admission_;
  std::shared_ptr<const TrustedPeers> trusted_;
  std::unordered_map<PlaceTicket, std::weak_ptr<ConnImpl>> holders_;
};

}  // namespace tarvo::net::detail
