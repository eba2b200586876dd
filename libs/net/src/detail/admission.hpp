#pragma once
// Which handshakes and connections of other hosts the endpoint takes on: the half-open places and
// the incoming ones against the endpoint's limits, and when a source must first prove its address.
// Every place held has a ticket; a verdict may name the ticket of a place to free first, which the
// endpoint does by closing that connection. Runs on the endpoint's strand.

#include "detail/half_open_places.hpp"
#include "detail/incoming_places.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace tarvo::net::detail {

// Transport close reason of refused or displaced handshakes, as the dialler reads it.
inline constexpr std::string_view kTooManyHandshakes = "too many handshakes";

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::address;
  // A handshake's proof of its address: none, a Retry token of ours, or one younger than the
  // limits' `room_wait`.
  enum class Proof { none, proven, proven_recently };
  // `wait`: ignore the packet; its client sends it again shortly.
  enum class Verdict { accept, retry, wait, refuse };
  struct Decision {
    Verdict verdict = Verdict::accept;
    std::string_view why;  // on refuse: the limit
    std::optional<PlaceTicket> evict;  // on accept: the handshake that gives up its place
  };

  explicit Admission(EndpointLimits limits) : limits_(limits), half_(limits_), incoming_(limits_) {}

  // A new handshake from `from`. Only a proven source may take another's place, and only one
  // proven recently waits for room rather than being refused.
  Decision verdict(const Address& from, Proof proof, Clock::time_point now = Clock::now()) const;
  PlaceTicket open_half(const Address& from, Clock::time_point now = Clock::now());
  void complete_half(PlaceTicket t) { half_.complete(t); }
  void close_half(PlaceTicket t) { half_.close(t); }

  // A handshake completed: where its connection finds a place, or why not.
  IncomingPlaces::Room room_for_incoming(const EndpointId& peer, const Address& from, bool trusted,
                                         Clock::time_point now = Clock::now()) const {
    return incoming_.room_for(peer, from, trusted, now);
  }
  PlaceTicket open_incoming(const EndpointId& peer, const Address& from, bool trusted,
                            Clock::time_point now = Clock::now());
  void in_use(PlaceTicket t) { incoming_.in_use(t); }
  void moved(PlaceTicket t, Clock::time_point now = Clock::now()) { incoming_.moved(t, now); }
  void close_incoming(PlaceTicket t) { incoming_.close(t); }

  std::size_t half_open() const { return half_.total(); }
  std::size_t incoming() const { return incoming_.total(); }

 private:
  EndpointLimits limits_;
  HalfOpenPlaces half_;
  IncomingPlaces incoming_;
  PlaceTicket next_ticket_ = 1;
};

}  // namespace tarvo::net::detail
