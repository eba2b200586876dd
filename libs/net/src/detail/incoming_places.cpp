/*
 * Lists each untrusted place in three `Holders`: `untrusted_`, its network's `all`, and its
 * address's entry; within each it sits in exactly one of `streamless`, `fresh` or `moved`, keyed
 * by (since, ticket). `in_use` and `moved` unlist a place, change its flags or time, then list it
 * again, so no set holds a stale key. Trusted places live only in `places_` and `by_peer_`.
 * `room_for` checks the per-peer cap, then trust, then the untrusted pool, then looks for a place
 * to take back: from a busier network, then a busier address, then the idlest.
 */
#include "detail/incoming_places.hpp"

#include "detail/source_network.hpp"

#include <algorithm>

namespace tarvo::net::detail {

// Each set is ordered by time, so only its first element needs checking: if that one is not past
// its threshold, none is. Of the candidates, the smallest (since, ticket) wins. The second pass,
// at zero threshold, covers never-moved places of any age; a `moved` place is only ever taken past
// `progress_grace`.
std::optional<PlaceTicket> IncomingPlaces::Holders::victim(Clock::time_point now,
                                                           const EndpointLimits& l,
                                                           bool unmoved_too) const {
  std::optional<Since> idlest;
  const auto consider = [&](const std::set<Since>& s, Clock::duration after) {
    if (!s.empty() && now - s.begin()->first >= after && (!idlest || *s.begin() < *idlest))
      idlest = *s.begin();
  };
  consider(streamless, l.first_stream_due);
  consider(fresh, l.progress_grace);
  consider(moved, l.progress_grace);
  if (!idlest && unmoved_too) {
    consider(streamless, Clock::duration::zero());
    consider(fresh, Clock::duration::zero());
  }
  if (!idlest) return std::nullopt;
  return idlest->second;
}

// A winner raises `most` to its group's count, so later groups must hold more to replace it.
// Groups with no takeable place do not raise the bar. Example: `beyond` 3, groups holding 5 and 4:
// the 5's victim if it has one, else the 4's.
template <typename Groups, typename HoldersOf>
std::optional<PlaceTicket> IncomingPlaces::taken_back(const Groups& groups, HoldersOf holders_of,
                                                      std::size_t beyond,
                                                      Clock::time_point now) const {
  std::size_t most = beyond;
  std::optional<PlaceTicket> victim;
  for (const auto& [key, group] : groups) {
    const Holders& h = holders_of(group);
    if (h.count <= most) continue;
    if (auto v = h.victim(now, limits_, true)) {
      most = h.count;
      victim = v;
    }
  }
  return victim;
}

IncomingPlaces::Room IncomingPlaces::room_for(const EndpointId& peer, const Address& from,
                                              bool trusted, Clock::time_point now) const {
  // The per-peer cap binds trusted peers too.
  if (auto it = by_peer_.find(peer); it != by_peer_.end() && it->second >= limits_.max_incoming_per_peer)
    return {kTooManyFromPeer, std::nullopt};
  // The total counts trusted and untrusted places alike.
  const bool total_full = places_.size() >= limits_.max_incoming;
  if (trusted) {
    if (!total_full) return {};
    // A trusted peer's place is never taken by anyone; an untrusted one's that moves nothing is.
    if (auto v = untrusted_.victim(now, limits_, true)) return {std::nullopt, v};
    return {kTooManyConnections, std::nullopt};
  }
  // An untrusted newcomer gets a free place only while both the total and the untrusted pool have
  // room.
  if (!total_full && untrusted_.count < limits_.max_untrusted_incoming) return {};
  // The pool is full. A network holding more than this one's by two or more gives a place back,
  // however young, unless all of its own are moving a transfer forward; then, within this
  // network, an address holding more than this one's; else the idlest place of any.
  const auto own = networks_.find(source_network(from));
  const std::size_t own_count = own == networks_.end() ? 0 : own->second.all.count;
  // With `beyond` at own+1, a network holding exactly one more than this one gives nothing; after
  // the swap it would hold the same as this one.
  if (auto v = taken_back(
          networks_, [](const Network& n) -> const Holders& { return n.all; }, own_count + 1, now))
    return {std::nullopt, v};
  if (own != networks_.end()) {
    const auto mine = own->second.addrs.find(from);
    const std::size_t own_addr = mine == own->second.addrs.end() ? 0 : mine->second.count;
    if (auto v = taken_back(
            own->second.addrs, [](const Holders& h) -> const Holders& { return h; }, own_addr + 1,
            now))
      return {std::nullopt, v};
  }
  // `unmoved_too` false: only places past their due or grace, from any source.
  if (auto v = untrusted_.victim(now, limits_, false)) return {std::nullopt, v};
  // Where no network holds more than this one, it is this network's own that fill the pool.
  std::size_t busiest = 0;
  for (const auto& [network, n] : networks_) busiest = std::max(busiest, n.all.count);
  // Example: the busiest holds 5; a network holding 4 counts as among the busiest, one holding 0
  // never does.
  const bool among_busiest = own_count > 0 && own_count + 1 >= busiest;
  return {among_busiest ? kTooManyFromNetwork : kTooManyConnections, std::nullopt};
}

// Example: cap 10, all held, 1 streamless, `moved` last moved 30 s and 2 s ago, grace 10 s, `more`
// 1: takeable 1, then 2 from the older move, and the loop stops; 2 > 1, so not full. Streamless
// and fresh places count whatever their age.
bool IncomingPlaces::full_with(std::size_t more, Clock::time_point now) const {
  const std::size_t free =
      limits_.max_incoming > places_.size() ? limits_.max_incoming - places_.size() : 0;
  std::size_t takeable = free + untrusted_.streamless.size() + untrusted_.fresh.size();
  for (auto it = untrusted_.moved.begin(); takeable <= more && it != untrusted_.moved.end(); ++it) {
    if (now - it->first < limits_.progress_grace) break;
    ++takeable;
  }
  return takeable <= more;
}

void IncomingPlaces::list(PlaceTicket t, const Place& p) {
  if (p.trusted) return;
  // `operator[]` creates the network and address entries on their first place.
  Network& n = networks_[p.network];
  // Each of the three holders gets the same count and the same (since, ticket) key, in the set
  // that the place's flags choose.
  for (Holders* h : {&untrusted_, &n.all, &n.addrs[p.addr]}) {
    ++h->count;
    (!p.in_use ? h->streamless : p.has_moved ? h->moved : h->fresh).insert({p.since, t});
  }
}

// Erasing from all three sets needs no check of which set holds the key. Entries left empty are
// then dropped.
void IncomingPlaces::unlist(PlaceTicket t, const Place& p) {
  if (p.trusted) return;
  auto n = networks_.find(p.network);
  auto a = n->second.addrs.find(p.addr);
  for (Holders* h : {&untrusted_, &n->second.all, &a->second}) {
    --h->count;
    for (auto* set : {&h->streamless, &h->fresh, &h->moved}) set->erase({p.since, t});
  }
  if (a->second.count == 0) n->second.addrs.erase(a);
  if (n->second.all.count == 0) networks_.erase(n);
}

void IncomingPlaces::open(PlaceTicket t, const EndpointId& peer, const Address& from, bool trusted,
                          Clock::time_point now) {
  // A place opens with no stream, never moved, and `since` set to now.
  const Place& p =
      places_.emplace(t, Place{peer, from, source_network(from), trusted, false, false, now})
          .first->second;
  list(t, p);
  ++by_peer_[peer];
}

// Only the first stream changes anything; `since` stays the opening time, so `fresh` is ordered by
// opening.
void IncomingPlaces::in_use(PlaceTicket t) {
  auto it = places_.find(t);
  if (it == places_.end() || it->second.in_use) return;
  unlist(t, it->second);
  it->second.in_use = true;
  list(t, it->second);
}

// Resetting `since` puts the place last in its `moved` sets, so recent progress keeps it for
// `progress_grace`.
void IncomingPlaces::moved(PlaceTicket t, Clock::time_point now) {
  auto it = places_.find(t);
  if (it == places_.end()) return;
  unlist(t, it->second);
  it->second.in_use = true;
  it->second.has_moved = true;
  it->second.since = now;
  list(t, it->second);
}

void IncomingPlaces::close(PlaceTicket t) {
  auto it = places_.find(t);
  if (it == places_.end()) return;
  unlist(t, it->second);
  // The peer's count drops; at zero its entry is erased.
  if (auto c = by_peer_.find(it->second.peer); --c->second == 0) by_peer_.erase(c);
  places_.erase(it);
}

}  // namespace tarvo::net::detail
