#include "detail/incoming_places.hpp"

#include "detail/source_network.hpp"

namespace tarvo::net::detail {

IncomingPlaces::Room IncomingPlaces::room_for(const EndpointId& peer, const Address& from) const {
  if (auto it = by_peer_.find(peer); it != by_peer_.end() && it->second >= limits_.max_incoming_per_peer)
    return {kTooManyFromPeer, std::nullopt};
  if (auto it = networks_.find(source_network(from));
      it != networks_.end() && it->second.count >= limits_.max_incoming_per_network) {
    if (it->second.unused.empty()) return {kTooManyFromNetwork, std::nullopt};
    return {std::nullopt, *it->second.unused.begin()};
  }
  if (places_.size() >= limits_.max_incoming) {
    if (unused_.empty()) return {kTooManyConnections, std::nullopt};
    return {std::nullopt, *unused_.begin()};
  }
  return {};
}

void IncomingPlaces::open(PlaceTicket t, const EndpointId& peer, const Address& from) {
  const Address network = source_network(from);
  places_.emplace(t, Place{peer, network, true});
  unused_.insert(t);
  auto& n = networks_[network];
  ++n.count;
  n.unused.insert(t);
  ++by_peer_[peer];
}

void IncomingPlaces::drop_unused(PlaceTicket t, Place& p) {
  if (!p.unused) return;
  p.unused = false;
  unused_.erase(t);
  networks_.at(p.network).unused.erase(t);
}

void IncomingPlaces::in_use(PlaceTicket t) {
  if (auto it = places_.find(t); it != places_.end()) drop_unused(t, it->second);
}

void IncomingPlaces::close(PlaceTicket t) {
  auto it = places_.find(t);
  if (it == places_.end()) return;
  Place& p = it->second;
  drop_unused(t, p);
  if (auto n = networks_.find(p.network); --n->second.count == 0) networks_.erase(n);
  if (auto c = by_peer_.find(p.peer); --c->second == 0) by_peer_.erase(c);
  places_.erase(it);
}

}  // namespace tarvo::net::detail
