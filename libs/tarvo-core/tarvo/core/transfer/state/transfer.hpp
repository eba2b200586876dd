#pragma once
// The shared record of one transfer, outgoing or incoming: held by the registry and by every task
// of the transfer. Counters and the path are atomics; each text or optional field, the status and
// the speed sampler have a mutex of their own, never held across a wait. Lock order: the speed
// sampler before the status.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/wake_signal.hpp"
#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/core/transfer/state/path_kind.hpp"
#include "tarvo/core/transfer/state/speed_sampler.hpp"
#include "tarvo/core/transfer/state/transfer_status.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvo::core {

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_now_seconds();

class Transfer {
 public:
  // Status Preparing, counters 0, path unknown, speed 0, new cancellation and wake-up signals.
  static std::shared_ptr<Transfer> create(const TransferId& id, Direction direction,
                                          const net::EndpointId& peer, std::string root_name,
                                          std::optional<std::filesystem::path> dest,
                                          std::uint64_t started_at = unix_now_seconds());

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const TransferId& id() const { return id_; }
  Direction direction() const { return direction_; }
  const net::EndpointId& peer() const { return peer_; }
  std::uint64_t started_at() const { return started_at_; }

  std::string root_name() const;
  // The receive folder; set on every accept, none on the send side.
  std::optional<std::filesystem::path> dest() const;
  void set_dest(std::filesystem::path dest);

  // A copy taken under the status mutex.
  TransferStatus status() const;
  // Moves the running transfer on to `status`, which is not terminal (a transfer ends through
  // `conclude`); sends no event. False, and nothing changed, once the transfer has ended.
  bool set_status(TransferStatus status);
  // Ends the transfer with `outcome`, a terminal status, unless it has ended already: true when
  // this call ended it. A terminal status is never replaced. Sends no event (`conclude_transfer`
  // reports the outcome).
  [[nodiscard]] bool conclude(TransferStatus outcome);
  bool is_finished() const;

  PathKind path() const { return path_kind_from_byte(path_.load()); }
  void set_path(PathKind kind) { path_.store(static_cast<std::uint8_t>(kind)); }

  // Counts n more bytes moved; those moved while the path is relay count as relayed too.
  void add_transfer_bytes(std::uint64_t n);
  // Takes back a rejected file's bytes in one step, stopping at 0, so that additions made
  // meanwhile by other file streams are never lost.
  void subtract_bytes_done(std::uint64_t n);

  // bytes_done read once, a speed sample taken with it, and the status read under the sampler's
  // mutex; the speed reads 0 once the status is terminal.
  struct Progress {
    std::uint64_t bytes_done = 0;
    std::uint64_t speed_bps = 0;
    TransferStatus status;
  };
  // `now` is the sampler's clock reading, given by tests.
  Progress sample_progress(SpeedSampler::Clock::time_point now = SpeedSampler::Clock::now()) const;
  // Nothing has moved for a while: the speed reads 0 from now on until bytes move again.
  void clear_speed();

  // Fired by registry_cancel; stays fired for the life of the record.
  const base::CancellationToken& cancel() const { return cancel_; }
  // Notified by registry_wake_peer; waited on by the send loop's back-off.
  const base::WakeSignal& wake() const { return wake_; }

  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint32_t> total_files{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint32_t> files_done{0};
  std::atomic<std::uint64_t> relayed_bytes{0};
  // Receive side: counts accepted offers (`ReceiveTurn`), so that a receive superseded by the
  // sender's new connection, or the wait of one, leaves the transfer to the newer one. Kept here
  // rather than in a receive's context: a returning sender, or one accepted into another folder,
  // gets a context of its own.
  std::atomic<std::uint64_t> receives{0};
  // Receive side: completed, but the sender may not have heard so (the DoneAck could not be
  // written, or the connection ended without the sender's close "done"). Its returning sender is
  // told that everything is here instead of the files being received and reported a second time.
  // It comes after the receive and its context have gone: only this record is left to ask.
  std::atomic<bool> completion_unconfirmed{false};
  // The status of the finished record with the same id that this one replaced, set by the
  // registry before anyone else sees the record: a failure that repeats it is not said again.
  std::optional<TransferStatus> replaced_outcome;

 private:
  Transfer(const TransferId& id, Direction direction, const net::EndpointId& peer,
           std::string root_name, std::optional<std::filesystem::path> dest,
           std::uint64_t started_at);

  const TransferId id_;
  const Direction direction_;
  const net::EndpointId peer_;
  const std::uint64_t started_at_;

  mutable std::mutex root_name_mutex_;
  std::string root_name_;
  mutable std::mutex dest_mutex_;
  std::optional<std::filesystem::path> dest_;
  mutable std::mutex status_mutex_;
  TransferStatus status_;
  mutable std::mutex sampler_mutex_;
  mutable SpeedSampler sampler_;

  std::atomic<std::uint8_t> path_{0};
  base::CancellationToken cancel_;
  base::WakeSignal wake_;
};

}  // namespace tarvo::core
