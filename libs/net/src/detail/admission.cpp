#include "detail/admission.hpp"

namespace tarvo::net::detail {

Admission::Decision Admission::verdict(const Address& from, bool validated, Clock::time_point now) const {
  // Connections that never opened a stream would give their places up to this one's.
  if (incoming_.total() - incoming_.unused() + half_.total() >= limits_.max_incoming)
    return {Verdict::refuse, kTooManyConnections, std::nullopt};
  const auto room = half_.room_for(from, now);
  if (!room.found) return {Verdict::refuse, kTooManyHandshakes, std::nullopt};
  // A source that has not proven its address may be forged: it gets a Retry, which costs no state,
  // once handshakes pile up or before it may displace another.
  const bool crowded = half_.total() >= limits_.retry_threshold ||
                       half_.from_addr(from) >= limits_.retry_threshold_per_addr;
  if (!validated && (crowded || room.evict)) return {Verdict::retry, {}, std::nullopt};
  return {Verdict::accept, {}, room.evict};
}

PlaceTicket Admission::open_half(const Address& from, Clock::time_point now) {
  const PlaceTicket t = next_ticket_++;
  half_.open(t, from, now);
  return t;
}

PlaceTicket Admission::open_incoming(const EndpointId& peer, const Address& from) {
  const PlaceTicket t = next_ticket_++;
  incoming_.open(t, peer, from);
  return t;
}

}  // namespace tarvo::net::detail
