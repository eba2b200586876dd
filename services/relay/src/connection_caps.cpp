#include "connection_caps.hpp"

#include <iterator>
#include <vector>

namespace tarvo::relay {

namespace {

std::int64_t ticks_of(ConnectionCaps::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Moves the list's first seat, whose `seen` has just grown, back to where the list's order by
// `seen` puts it: at the end, mostly.
template <typename Seat>
void reorder_first(std::list<Seat*>& list, std::int64_t Seat::*seen) {
  const std::int64_t t = list.front()->*seen;
  auto pos = list.end();
  while (std::prev(pos) != list.begin() && (*std::prev(pos))->*seen > t) --pos;
  list.splice(pos, list, list.begin());
}

// Inserts a seat in the list's order by `seen`; where it went.
template <typename Seat>
typename std::list<Seat*>::iterator insert_in_order(std::list<Seat*>& list, Seat* s,
                                                    std::int64_t Seat::*seen) {
  auto pos = list.end();
  while (pos != list.begin() && (*std::prev(pos))->*seen > s->*seen) --pos;
  return list.insert(pos, s);
}

// The seat of the list that has relayed nothing since `idle_before`, the longest idle; none when
// the list holds no such seat. The list is ordered by what it saw last of each seat, which is
// never later than the truth: a seat found to have relayed since goes back into its order, so
// each seat is moved at most once per idle window however often this is asked.
template <typename Seat>
Seat* idle_first(std::list<Seat*>& list, std::int64_t Seat::*seen, std::int64_t idle_before) {
  while (!list.empty()) {
    Seat* s = list.front();
    if (s->*seen >= idle_before) return nullptr;
    const std::int64_t relayed = s->relayed.load(std::memory_order_relaxed);
    if (relayed == s->*seen) return s;
    s->*seen = relayed;
    reorder_first(list, seen);
  }
  return nullptr;
}

}  // namespace

ConnectionCaps::ConnectionCaps(ConnectionLimits limits)
    : limits_(limits),
      relayed_grain_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(limits.idle_after).count() / 8) {}

ConnectionCaps::Place::~Place() {
  if (caps_) caps_->release(*seat_);
}

bool ConnectionCaps::Place::proven(GiveWay give_way, Clock::time_point now) {
  return caps_ && caps_->mark_proven(*seat_, std::move(give_way), ticks_of(now));
}

void ConnectionCaps::Place::relayed(Clock::time_point now) {
  const std::int64_t t = ticks_of(now);
  if (caps_ && t - seat_->relayed.load(std::memory_order_relaxed) >= caps_->relayed_grain_)
    seat_->relayed.store(t, std::memory_order_relaxed);
}

std::optional<ConnectionCaps::Place> ConnectionCaps::admit(const boost::asio::ip::address& from,
                                                           GiveWay give_way,
                                                           Clock::time_point now) {
  std::vector<GiveWay> closing;
  std::optional<Place> place;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t t = ticks_of(now);
    const std::int64_t idle_before =
        t - std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.idle_after).count();
    const Source source = source_of(from);
    auto [it, fresh] = sources_.try_emplace(source);
    SourceSeats& own = it->second;
    // A place first: one victim at most, as no cap is ever passed.
    Seat* victim = nullptr;
    if (own.load() >= limits_.per_addr)
      victim = own_victim(own, idle_before);
    else if (all_ >= limits_.total)
      victim = relay_victim(own, idle_before);
    if (victim == nullptr && (own.load() >= limits_.per_addr || all_ >= limits_.total)) {
      if (own.load() == 0) sources_.erase(it);
      return std::nullopt;
    }
    if (victim) closing.push_back(unseat(*victim, &own));
    // Then room to prove a key.
    if (own.unproven.size() >= limits_.unproven_per_addr)
      closing.push_back(unseat(*own.unproven.front(), &own));
    if (unproven_ >= limits_.unproven)
      closing.push_back(unseat(*by_unproven_.rbegin()->second->unproven.front(), &own));

    auto seat = std::make_unique<Seat>();
    seat->source = source;
    seat->at = &own;
    seat->give_way = std::move(give_way);
    unrank(own);
    own.unproven.push_back(seat.get());
    seat->in_source = std::prev(own.unproven.end());
    rank(own);
    ++all_;
    ++unproven_;
    place.emplace(Place(this, std::move(seat)));
  }
  for (auto& close : closing)
    if (close) close();
  return place;
}

ConnectionCaps::Seat* ConnectionCaps::own_victim(SourceSeats& s, std::int64_t idle_before) {
  if (!s.unproven.empty()) return s.unproven.front();
  return idle_first(s.proven, &Seat::seen_by_source, idle_before);
}

ConnectionCaps::Seat* ConnectionCaps::relay_victim(SourceSeats& own, std::int64_t idle_before) {
  if (!by_unproven_.empty()) return by_unproven_.rbegin()->second->unproven.front();
  if (Seat* s = idle_first(relay_proven_, &Seat::seen_by_relay, idle_before)) return s;
  SourceSeats& heaviest = *by_load_.rbegin()->second;
  if (heaviest.load() > own.load() + 1) return heaviest.proven.front();
  return nullptr;
}

ConnectionCaps::GiveWay ConnectionCaps::unseat(Seat& seat, const SourceSeats* keep) {
  SourceSeats& s = *seat.at;
  unrank(s);
  if (seat.proven) {
    s.proven.erase(seat.in_source);
    relay_proven_.erase(seat.in_relay);
  } else {
    s.unproven.erase(seat.in_source);
    --unproven_;
  }
  --all_;
  rank(s);
  seat.at = nullptr;
  if (s.load() == 0 && &s != keep) sources_.erase(seat.source);
  return std::move(seat.give_way);
}

void ConnectionCaps::unrank(SourceSeats& s) {
  by_load_.erase({s.load(), &s});
  by_unproven_.erase({s.unproven.size(), &s});
}

void ConnectionCaps::rank(SourceSeats& s) {
  if (s.load() > 0) by_load_.insert({s.load(), &s});
  if (!s.unproven.empty()) by_unproven_.insert({s.unproven.size(), &s});
}

bool ConnectionCaps::mark_proven(Seat& seat, GiveWay give_way, std::int64_t now) {
  GiveWay old;
  std::lock_guard lock(mutex_);
  if (!seat.at || seat.proven) return seat.at != nullptr;
  SourceSeats& s = *seat.at;
  unrank(s);
  s.unproven.erase(seat.in_source);
  --unproven_;
  seat.proven = true;
  seat.relayed.store(now, std::memory_order_relaxed);
  seat.seen_by_source = seat.seen_by_relay = now;
  seat.in_source = insert_in_order(s.proven, &seat, &Seat::seen_by_source);
  seat.in_relay = insert_in_order(relay_proven_, &seat, &Seat::seen_by_relay);
  rank(s);
  old = std::exchange(seat.give_way, std::move(give_way));
  return true;
}

void ConnectionCaps::release(Seat& seat) {
  GiveWay unused;
  std::lock_guard lock(mutex_);
  if (seat.at) unused = unseat(seat);
}

ConnectionCaps::Counts ConnectionCaps::counts() const {
  std::lock_guard lock(mutex_);
  return {all_, unproven_};
}

ConnectionCaps::Counts ConnectionCaps::counts(const boost::asio::ip::address& from) const {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source_of(from));
  if (it == sources_.end()) return {};
  return {it->second.load(), it->second.unproven.size()};
}

}  // namespace tarvo::relay
