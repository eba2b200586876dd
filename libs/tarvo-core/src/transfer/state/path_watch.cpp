#include "transfer/state/path_watch.hpp"

#include "tarvo/base/async/race.hpp"
#include "transfer/state/classify_path.hpp"

#include <algorithm>

namespace tarvo::core {

namespace {

// The connection's packet bytes in the transfer's direction: on every path, and on relay paths.
struct WireBytes {
  std::uint64_t all = 0;
  std::uint64_t relayed = 0;
};

WireBytes wire_bytes(const std::vector<net::PathInfo>& paths, Direction direction) {
  WireBytes out;
  for (const auto& p : paths) {
    const auto n = direction == Direction::send ? p.bytes_sent : p.bytes_received;
    out.all += n;
    if (path_kind_of(p.remote) == PathKind::relay) out.relayed += n;
  }
  return out;
}

std::uint64_t since(std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; }

// The transfer's relayed bytes as the connection's own counters tell them: the bytes moved while
// the watch ran, in the share of the packets that took a relay path. Exact across a switch that
// falls between two looks at the paths.
class RelayedShare {
 public:
  RelayedShare(Transfer& t, const std::vector<net::PathInfo>& paths)
      : start_(wire_bytes(paths, t.direction())),
        done_at_start_(t.bytes_done.load()),
        relayed_at_start_(t.relayed_bytes.load()) {}

  void store(Transfer& t, const std::vector<net::PathInfo>& paths) const {
    const WireBytes now = wire_bytes(paths, t.direction());
    const auto all = since(now.all, start_.all);
    if (all == 0) return;
    const auto relayed = std::min(since(now.relayed, start_.relayed), all);
    const auto moved = since(t.bytes_done.load(), done_at_start_);
    const auto share = static_cast<std::uint64_t>(static_cast<long double>(moved) * relayed / all);
    t.relayed_bytes.store(relayed_at_start_ + share);
  }

 private:
  WireBytes start_;
  std::uint64_t done_at_start_;
  std::uint64_t relayed_at_start_;
};

}  // namespace

base::Task<void> path_watch_task(std::shared_ptr<Transfer> transfer,
                                 std::shared_ptr<const PathSource> connection) {
  // The connection tells of every change, so a switch to or from the relay counts from its moment
  // on instead of the next sample; at every change and at the end the relayed bytes are put right
  // from the connection's per-path counters.
  const RelayedShare relayed(*transfer, connection->paths());
  for (;;) {
    const auto paths = connection->paths();
    relayed.store(*transfer, paths);
    if (transfer->cancel().is_cancelled()) co_return;
    transfer->set_path(classify_path(paths));
    if (transfer->is_finished()) co_return;
    auto woke = co_await base::race(
        base::race(connection->closed(), transfer->cancel().cancelled()), connection->changed());
    // Index 0: the connection closed; 1: the transfer was cancelled; 2: the paths changed.
    if (woke.index() != 2 || !std::get<2>(woke)) {
      relayed.store(*transfer, connection->paths());
      co_return;
    }
  }
}

void spawn_path_watch(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                      std::shared_ptr<const PathSource> connection) {
  owner.spawn(path_watch_task(std::move(transfer), std::move(connection)));
}

}  // namespace tarvo::core
