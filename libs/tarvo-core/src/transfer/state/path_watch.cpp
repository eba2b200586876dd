/*
 * Estimates how many of a transfer's counted bytes went over a relay, from one connection's
 * per-path packet counters, and keeps the transfer's path kind current. A watch records a start
 * point at construction and on restart. update scales the bytes counted since then by the relayed
 * share of wire bytes since then, adding it to relayed_bytes as it stood at the start. settle does
 * a final update and freezes the watch.
 */
#include "transfer/state/path_watch.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"
#include "transfer/state/classify_path.hpp"

#include <algorithm>

namespace tarvo::core {

namespace {

// A counter below its start gives 0 instead of wrapping around.
std::uint64_t since(std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; }

}  // namespace

PathWatch::PathWatch(std::shared_ptr<Transfer> transfer, std::shared_ptr<const PathSource> connection)
    : transfer_(std::move(transfer)), connection_(std::move(connection)) {
  restart_locked();
}

// The connection's packet bytes in the transfer's direction: on every path, and on relay paths.
PathWatch::WireBytes PathWatch::wire_bytes() const {
  WireBytes out;
  for (const auto& p : connection_->paths()) {
    const auto n = transfer_->direction() == Direction::send ? p.bytes_sent : p.bytes_received;
    out.all += n;
    if (path_kind_of(p.remote) == PathKind::relay) out.relayed += n;
  }
  return out;
}

void PathWatch::restart_locked() {
  start_ = wire_bytes();
  done_at_start_ = transfer_->bytes_done.load();
  relayed_at_start_ = transfer_->relayed_bytes.load();
}

void PathWatch::restart() {
  std::lock_guard lock(mutex_);
  // After settle a restart does nothing, so the final figure stays put.
  if (!settled_) restart_locked();
}

void PathWatch::update() {
  std::lock_guard lock(mutex_);
  update_locked();
}

void PathWatch::settle() {
  std::lock_guard lock(mutex_);
  update_locked();
  settled_ = true;
}

void PathWatch::update_locked() {
  if (settled_) return;
  const WireBytes now = wire_bytes();
  const auto all = since(now.all, start_.all);
  // No packets since the start: relayed_bytes is left as it is rather than divided by zero.
  if (all == 0) return;
  const auto relayed = std::min(since(now.relayed, start_.relayed), all);
  const auto moved = since(transfer_->bytes_done.load(), done_at_start_);
  // Example: 1000 wire bytes since start, 250 relayed, 4000 bytes counted adds 1000. long double
  // keeps moved * relayed from overflowing 64 bits.
  const auto share = static_cast<std::uint64_t>(static_cast<long double>(moved) * relayed / all);
  transfer_->relayed_bytes.store(relayed_at_start_ + share);
}

base::Task<void> path_watch_task(std::shared_ptr<PathWatch> watch, std::chrono::milliseconds interval) {
  auto& transfer = *watch->transfer();
  const auto& connection = watch->connection();
  for (;;) {
    watch->update();
    if (transfer.cancel().is_cancelled()) co_return;
    // The path is stored before the finished check, so a finished transfer still gets its last
    // path.
    transfer.set_path(classify_path(connection.paths()));
    if (transfer.is_finished()) co_return;
    auto woke = co_await base::race(
        base::race(base::race(connection.closed(), transfer.cancel().cancelled()), connection.changed()),
        base::sleep(interval));
    // Index 0: the connection closed; 1: the transfer was cancelled; 2: the paths changed; 3: a
    // look at the interval.
    const bool closed = woke.index() < 2 || (woke.index() == 2 && !std::get<2>(woke));
    if (closed) {
      // A last update catches the bytes moved since the previous look before the task ends.
      watch->update();
      co_return;
    }
  }
}

std::shared_ptr<PathWatch> spawn_path_watch(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                                            std::shared_ptr<const PathSource> connection) {
  auto watch = std::make_shared<PathWatch>(std::move(transfer), std::move(connection));
  owner.spawn(path_watch_task(watch));
  return watch;
}

}  // namespace tarvo::core
