/*
 * Holds one transfer's shared state: fixed identity fields, mutex-guarded name, destination and
 * status, atomic counters and a speed sampler. Status only moves forward: set_status takes
 * non-terminal values and conclude takes the terminal one. Once the status is terminal, neither
 * call changes it again. sample_progress feeds the byte count to the sampler and reports zero
 * speed for a finished transfer.
 */
#include "tarvo/core/transfer/state/transfer.hpp"

#include <chrono>
#include <stdexcept>

namespace tarvo::core {

std::uint64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::shared_ptr<Transfer> Transfer::create(const TransferId& id, Direction direction,
                                           const net::EndpointId& peer, std::string root_name,
                                           std::optional<std::filesystem::path> dest,
                                           std::uint64_t started_at) {
  return std::shared_ptr<Transfer>(
      new Transfer(id, direction, peer, std::move(root_name), std::move(dest), started_at));
}

Transfer::Transfer(const TransferId& id, Direction direction, const net::EndpointId& peer,
                   std::string root_name, std::optional<std::filesystem::path> dest,
                   std::uint64_t started_at)
    : id_(id),
      direction_(direction),
      peer_(peer),
      started_at_(started_at),
      root_name_(std::move(root_name)),
      dest_(std::move(dest)),
      status_(TransferStatus::preparing()),
      sampler_(SpeedSampler::Clock::now()) {}

std::string Transfer::root_name() const {
  std::lock_guard lock(root_name_mutex_);
  return root_name_;
}

std::optional<std::filesystem::path> Transfer::dest() const {
  std::lock_guard lock(dest_mutex_);
  return dest_;
}

void Transfer::set_dest(std::filesystem::path dest) {
  std::lock_guard lock(dest_mutex_);
  dest_ = std::move(dest);
}

TransferStatus Transfer::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

bool Transfer::set_status(TransferStatus status) {
  // This throws before locking, because a terminal value here is a caller error rather than a
  // race.
  if (status.is_terminal()) throw std::logic_error("a transfer ends through conclude");
  std::lock_guard lock(status_mutex_);
  // Returns false once the transfer is concluded, so a late update never revives a finished
  // transfer.
  if (status_.is_terminal()) return false;
  status_ = std::move(status);
  return true;
}

bool Transfer::conclude(TransferStatus outcome) {
  if (!outcome.is_terminal()) throw std::logic_error("a transfer concludes with a final status");
  std::lock_guard lock(status_mutex_);
  // The first conclude wins; a later caller learns from false that another outcome was already
  // recorded.
  if (status_.is_terminal()) return false;
  status_ = std::move(outcome);
  return true;
}

bool Transfer::is_finished() const {
  std::lock_guard lock(status_mutex_);
  return status_.is_terminal();
}

void Transfer::add_transfer_bytes(std::uint64_t n) {
  bytes_done.fetch_add(n);
  // path() is read on every call, so bytes count as relayed only while the current path is relay.
  if (path() == PathKind::relay) relayed_bytes.fetch_add(n);
}

Transfer::Progress Transfer::sample_progress(SpeedSampler::Clock::time_point now) const {
  Progress out;
  out.bytes_done = bytes_done.load();
  std::lock_guard sampler_lock(sampler_mutex_);
  std::uint64_t speed = sampler_.sample(out.bytes_done, now);
  // status() takes status_mutex_ while sampler_mutex_ is held, so these locks are taken sampler
  // first, then status.
  out.status = status();
  out.speed_bps = out.status.is_terminal() ? 0 : speed;
  return out;
}

void Transfer::clear_speed() {
  std::lock_guard sampler_lock(sampler_mutex_);
  sampler_.clear(bytes_done.load(), SpeedSampler::Clock::now());
}

void Transfer::subtract_bytes_done(std::uint64_t n) {
  auto current = bytes_done.load();
  // The CAS loop clamps at zero: subtracting 500 from 300 leaves 0. A failed compare_exchange_weak
  // reloads current before retrying.
  while (!bytes_done.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
}

}  // namespace tarvo::core
