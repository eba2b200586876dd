#include "detail/admission.hpp"

namespace tarvo::net::detail {

Admission::Decision Admission::verdict(const Address& from, Proof proof,
                                       Clock::time_point now) const {
  const bool validated = proof != Proof::none;
  // A source that has not proven its address may be forged: it gets a Retry, which costs no state,
  // once handshakes pile up, before it may displace another, or where there is no room for it yet.
  const auto no_room = [&](std::string_view why) -> Decision {
    if (!validated) return {Verdict::retry, {}, std::nullopt};
    if (proof == Proof::proven_recently) return {Verdict::wait, {}, std::nullopt};
    return {Verdict::refuse, why, std::nullopt};
  };
  // Connections that move nothing would give their places up to this one's.
  if (incoming_.full_with(half_.total(), now)) return no_room(kTooManyConnections);
  const auto room = half_.room_for(from, now);
  if (!room.found) return no_room(kTooManyHandshakes);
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

PlaceTicket Admission::open_incoming(const EndpointId& peer, const Address& from, bool trusted,
                                     Clock::time_point now) {
  const PlaceTicket t = next_ticket_++;
  incoming_.open(t, peer, from, trusted, now);
  return t;
}

}  // namespace tarvo::net::detail
