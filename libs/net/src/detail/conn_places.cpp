/*
 * Links each admission place to the connection holding it, keeping a weak pointer per ticket so
 * that an eviction can close that connection. Opening a place asks the admission first and records
 * the holder after; closing drops the holder before freeing the place. An incoming handshake from
 * a peer in the trusted set is counted as trusted.
 */
#include "detail/conn_places.hpp"

#include "detail/addr_text.hpp"
#include "detail/conn_impl.hpp"
#include "detail/endpoint_log.hpp"

#include <ngtcp2/ngtcp2.h>

namespace tarvo::net::detail {

PlaceTicket ConnPlaces::open_half(const Address& from, const std::shared_ptr<ConnImpl>& holder) {
  const PlaceTicket t = admission_.open_half(from);
  holders_[t] = holder;
  return t;
}

void ConnPlaces::close_half(PlaceTicket t) {
  holders_.erase(t);
  admission_.close_half(t);
}

ConnPlaces::Incoming ConnPlaces::open_incoming(const EndpointId& peer, const Address& from,
                                               const std::shared_ptr<ConnImpl>& holder,
                                               Clock::time_point now) {
  const bool trusted = trusted_ && trusted_->contains(peer);
  const auto room = admission_.room_for_incoming(peer, from, trusted, now);
  if (room.refused) return {std::nullopt, *room.refused};
  // The connection chosen to give its place up is closed before the new place is taken.
  if (room.evict) evict(*room.evict, kTooManyConnections);
  const PlaceTicket t = admission_.open_incoming(peer, from, trusted, now);
  holders_[t] = holder;
  return {t, {}};
}

void ConnPlaces::close_incoming(PlaceTicket t) {
  holders_.erase(t);
  admission_.close_incoming(t);
}

void ConnPlaces::evict(PlaceTicket t, std::string_view reason) {
  auto it = holders_.find(t);
  if (it == holders_.end()) return;
  // The holder may already be gone: its entry is erased either way, and only a live connection is
  // logged and closed.
  auto c = it->second.lock();
  holders_.erase(it);
  if (!c) return;
  endpoint_log()->debug("connection from {} gives its place up: {}", addr_text(c->path().remote),
                        reason);
  c->close_transport(NGTCP2_CONNECTION_REFUSED, reason);
}

}  // namespace tarvo::net::detail
