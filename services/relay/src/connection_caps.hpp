#pragma once
// The places of the relay's connections under the caps of `ConnectionLimits`. Where a cap is
// reached, a newcomer takes the place of a connection that holds it for nothing:
//   - its source full: the source's oldest connection still proving its key, else its proven one
//     that has relayed nothing for the longest, if that is past `idle_after`;
//   - the relay full: the oldest still proving its key of the source with the most of them, else
//     the proven one idle the longest on the relay, past `idle_after`; else, when the source
//     that holds the most holds more than one place beyond the newcomer's, its least recently
//     active one: keys and connections cost nothing, but sources do, so no source keeps more
//     than its share of a full relay;
//   - too many proving their key, at the source or on the relay: the oldest of the source, or of
//     the source with the most of them.
// A newcomer that finds none is refused. From any thread.

#include "client_source.hpp"
#include "tarvo/relay/connection_limits.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace tarvo::relay {

class ConnectionCaps {
 public:
  using Clock = std::chrono::steady_clock;
  // Closes the connection whose place a newcomer takes; called once, without the caps' lock, on
  // the newcomer's thread.
  using GiveWay = std::function<void()>;

  explicit ConnectionCaps(ConnectionLimits limits);
  ConnectionCaps(const ConnectionCaps&) = delete;
  ConnectionCaps& operator=(const ConnectionCaps&) = delete;

 private:
  struct SourceSeats;
  struct Seat {
    Source source;
    SourceSeats* at = nullptr;  // while it holds its place
    bool proven = false;
    GiveWay give_way;
    // When it last relayed a datagram (since the clock's epoch); written by its session alone.
    std::atomic<std::int64_t> relayed{0};
    // `relayed` as the source's and the relay's lists last saw it, which they are ordered by.
    std::int64_t seen_by_source = 0, seen_by_relay = 0;
    std::list<Seat*>::iterator in_source, in_relay;
  };

 public:
  // A held place: unproven until `proven`, given back when dropped.
  class Place {
   public:
    Place(Place&& o) noexcept : caps_(std::exchange(o.caps_, nullptr)), seat_(std::move(o.seat_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();
    // The key is proven: `give_way` now closes the connection. False when it has given way
    // meanwhile.
    bool proven(GiveWay give_way, Clock::time_point now);
    // A datagram was relayed to or from the connection.
    void relayed(Clock::time_point now);

   private:
    friend class ConnectionCaps;
    Place(ConnectionCaps* caps, std::unique_ptr<Seat> seat) : caps_(caps), seat_(std::move(seat)) {}
    ConnectionCaps* caps_;
    std::unique_ptr<Seat> seat_;
  };

  // A place for a connection from `from`, which `give_way` closes while it proves its key; the
  // connections that gave way for it are closed before this returns. None when none could.
  std::optional<Place> admit(const boost::asio::ip::address& from, GiveWay give_way,
                             Clock::time_point now);

  struct Counts {
    std::size_t all = 0, unproven = 0;
  };
  Counts counts() const;
  Counts counts(const boost::asio::ip::address& from) const;

 private:
  struct SourceSeats {
    std::list<Seat*> unproven;  // oldest first
    std::list<Seat*> proven;    // least recently relayed first, as last seen
    std::size_t load() const { return unproven.size() + proven.size(); }
  };
  // Sources by what they hold, heaviest last.
  struct ByCount {
    bool operator()(const std::pair<std::size_t, SourceSeats*>& a,
                    const std::pair<std::size_t, SourceSeats*>& b) const {
      return a.first != b.first ? a.first < b.first : std::less<SourceSeats*>()(a.second, b.second);
    }
  };
  using Ranking = std::set<std::pair<std::size_t, SourceSeats*>, ByCount>;

  Seat* own_victim(SourceSeats& s, std::int64_t idle_before);
  Seat* relay_victim(SourceSeats& own, std::int64_t idle_before);
  // Takes the seat out of its place; what closes its connection. Its source goes once empty,
  // unless it is `keep`.
  GiveWay unseat(Seat& seat, const SourceSeats* keep = nullptr);
  void unrank(SourceSeats& s);
  void rank(SourceSeats& s);
  void release(Seat& seat);
  bool mark_proven(Seat& seat, GiveWay give_way, std::int64_t now);

  ConnectionLimits limits_;
  // Activity closer together than this is not written again: the caps only ask about far longer.
  std::int64_t relayed_grain_;
  mutable std::mutex mutex_;
  std::unordered_map<Source, SourceSeats> sources_;
  std::list<Seat*> relay_proven_;  // least recently relayed first, as last seen
  Ranking by_load_, by_unproven_;
  std::size_t all_ = 0, unproven_ = 0;
};

}  // namespace tarvo::relay
