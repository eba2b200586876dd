/*
 * Keeps each handshake's place in three indexes held in step: `places_` by ticket, `in_progress_`
 * as an ordered set of tickets, and `networks_` by source network, then by address, with counts of
 * all places and of those in progress. `open` adds a place to all of them; `complete` takes it out
 * of the in-progress sets only, so it still counts against every cap; `close` removes it and
 * erases any address or network left empty. `room_for` only reads these counts and sets: it checks
 * the per-address cap, then the per-network cap, then the total, and names a place to evict where
 * one may be taken.
 */
#include "detail/half_open_places.hpp"

#include "detail/source_network.hpp"

namespace tarvo::net::detail {

namespace {

// A pointer to the mapped value, or null; unlike `operator[]`, a lookup never inserts an entry.
template <typename Map, typename Key>
const typename Map::mapped_type* find_in(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// The smallest ticket, which these sets treat as the oldest; empty when nothing is in progress.
std::optional<PlaceTicket> oldest(const std::set<PlaceTicket>& s) {
  if (s.empty()) return std::nullopt;
  return *s.begin();
}

}  // namespace

// Counts every place of the address, completed ones included; 0 for an address holding none.
std::size_t HalfOpenPlaces::from_addr(const Address& a) const {
  const auto* n = find_in(networks_, source_network(a));
  const auto* s = n ? find_in(n->addrs, a) : nullptr;
  return s ? s->count : 0;
}

// A ticket is stale once held for at least `stale_handshake`. Tickets come from the in-progress
// sets, which only hold tickets still in `places_`, so `at` finds them.
std::optional<PlaceTicket> HalfOpenPlaces::if_stale(std::optional<PlaceTicket> t, Clock::time_point now) const {
  if (!t || now - places_.at(*t).since < limits_.stale_handshake) return std::nullopt;
  return t;
}

// Ties keep the first address seen. Example: the busiest address holds 3 in progress and `own`
// holds 1, so its oldest is taken whatever its age; if `own` holds 3 too, only the network's
// oldest can go, and only once stale.
std::optional<PlaceTicket> HalfOpenPlaces::victim_in(const Network& n, const Address& own,
                                                     Clock::time_point now) const {
  const Source* busiest = nullptr;
  const Address* busiest_addr = nullptr;
  std::optional<PlaceTicket> network_oldest;
  for (const auto& [addr, s] : n.addrs) {
    if (s.in_progress.empty()) continue;
    if (!network_oldest || *s.in_progress.begin() < *network_oldest) network_oldest = *s.in_progress.begin();
    if (!busiest || s.in_progress.size() > busiest->in_progress.size()) {
      busiest = &s;
      busiest_addr = &addr;
    }
  }
  const auto* mine = find_in(n.addrs, own);
  const std::size_t own_count = mine ? mine->in_progress.size() : 0;
  if (busiest && *busiest_addr != own && busiest->in_progress.size() > own_count)
    return oldest(busiest->in_progress);
  return if_stale(network_oldest, now);
}

HalfOpenPlaces::Room HalfOpenPlaces::room_for(const Address& from, Clock::time_point now) const {
  const Address network = source_network(from);
  const Network* own_net = find_in(networks_, network);
  const Source* own = own_net ? find_in(own_net->addrs, from) : nullptr;
  std::optional<PlaceTicket> victim;
  // The caps compare `count`, which includes completed handshakes, but a victim is only ever drawn
  // from places still in progress.
  if (own && own->count >= limits_.max_half_open_per_addr) {
    // Only a place of this address frees this address's share.
    victim = if_stale(oldest(own->in_progress), now);
  } else if (own_net && own_net->count >= limits_.max_half_open_per_network) {
    victim = victim_in(*own_net, from, now);
  } else if (places_.size() >= limits_.max_half_open) {
    // At the total cap the busiest network is judged by handshakes in progress, not by all places
    // it holds.
    const Network* busiest = nullptr;
    for (const auto& [addr, n] : networks_)
      if (n.in_progress > 0 && (!busiest || n.in_progress > busiest->in_progress)) busiest = &n;
    const std::size_t own_count = own_net ? own_net->in_progress : 0;
    if (busiest && busiest != own_net && busiest->in_progress > own_count)
      victim = victim_in(*busiest, from, now);
    else if (own_net)
      victim = victim_in(*own_net, from, now);
    // The last resort: the oldest handshake anywhere, if stale.
    if (!victim) victim = if_stale(oldest(in_progress_), now);
  } else {
    return {true, std::nullopt};
  }
  // `found` stays false: no place, so the caller refuses.
  if (!victim) return {};
  return {true, victim};
}

void HalfOpenPlaces::open(PlaceTicket t, const Address& from, Clock::time_point now) {
  const Address network = source_network(from);
  // Every place starts in progress, with `since` set to now.
  places_.emplace(t, Place{from, network, now, true});
  in_progress_.insert(t);
  auto& n = networks_[network];
  ++n.count;
  ++n.in_progress;
  auto& s = n.addrs[from];
  ++s.count;
  s.in_progress.insert(t);
}

// Clearing the flag makes a second call do nothing; `count`s are left alone because the place is
// still held.
void HalfOpenPlaces::drop_in_progress(PlaceTicket t, Place& p) {
  if (!p.in_progress) return;
  p.in_progress = false;
  in_progress_.erase(t);
  auto& n = networks_.at(p.network);
  --n.in_progress;
  n.addrs.at(p.addr).in_progress.erase(t);
}

void HalfOpenPlaces::complete(PlaceTicket t) {
  if (auto it = places_.find(t); it != places_.end()) drop_in_progress(t, it->second);
}

void HalfOpenPlaces::close(PlaceTicket t) {
  auto it = places_.find(t);
  if (it == places_.end()) return;
  Place& p = it->second;
  drop_in_progress(t, p);
  auto n = networks_.find(p.network);
  auto s = n->second.addrs.find(p.addr);
  // Emptied entries are erased, so the maps hold only sources that still have places.
  if (--s->second.count == 0) n->second.addrs.erase(s);
  if (--n->second.count == 0) networks_.erase(n);
  places_.erase(it);
}

}  // namespace tarvo::net::detail
