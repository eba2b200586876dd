#include "transfer/send/send_loop.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/ending_with.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/core/transfer/state/decline_reason_text.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/connection_paths.hpp"
#include "transfer/send/send_file_worker.hpp"
#include "transfer/send/send_stall.hpp"

namespace tarvo::core {
namespace {

constexpr std::uint32_t kMaxAttempts = 20'000;
constexpr std::uint32_t kMaxBusy = 120;

void waiting_for_peer(Transfer& transfer, const EventSender& events, std::string reason) {
  transfer.set_status(TransferStatus::waiting_for_peer(std::move(reason)));
  offer_event(events, {Event::TransferProgress{transfer_snapshot(transfer)}});
}

// A reply frame, or nullopt when the transfer was cancelled first.
base::Task<std::optional<base::Result<ReceiverReply>>> read_reply(net::RecvStream& recv,
                                                                  const Transfer& transfer) {
  auto reading = base::race(read_frame<ReceiverReply>(recv), transfer.cancel().cancelled());
  auto r = co_await std::move(reading);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// How the receiver ended the transfer for good, when it closed the connection saying so: it
// cancelled, or it failed in a way that dialling again would not mend. Nothing for any other end.
std::optional<TransferStatus> ended_by_receiver(const net::Connection& conn) {
  if (peer_closed_with(conn, kCloseCancelled)) return TransferStatus::cancelled("cancelled by the receiver");
  if (auto why = peer_closed_with(conn, kCloseFailed))
    return TransferStatus::failed(why->empty() ? "the receiver failed" : *why);
  return std::nullopt;
}

// Waits for every worker; the first failure, after which the others are stopped.
base::Task<SendOutcome> first_worker_failure(base::TaskSet<SendOutcome>& set) {
  SendOutcome held;
  while (auto result = co_await set.join_next()) {
    if (!result->ok()) {
      // Workers stopped after the first error end as aborted tasks; only a real failure counts.
      if (!held && !result->error().is(base::ErrorKind::aborted))
        held = SendError::interrupted(base::Error::msg("worker crashed: {}", result->error().message()));
      continue;
    }
    if (auto& failure = **result) {
      if (!held) held = std::move(*failure);
      set.abort_all();
    }
  }
  co_return held;
}

// The file phase with its workers, then Done and the receiver's DoneAck.
base::Task<SendOutcome> send_files_and_done(net::Connection& conn, net::SendStream& send,
                                            net::RecvStream& recv,
                                            std::shared_ptr<Transfer> transfer,
                                            std::shared_ptr<const SendPlan> plan,
                                            std::shared_ptr<SendJobQueue> queue,
                                            std::uint64_t workers) {
  SendOutcome held;
  {
    // The workers end before the send does, also when it is stopped.
    auto ex = co_await base::asio::this_coro::executor;
    // Small files are read in batches, by one task for the whole connection; it ends with the
    // last worker, which holds the last sender.
    base::TaskSet<base::Result<void>> loader(ex);
    auto [batch_tx, batch_rx] = base::make_channel<BatchItem>(static_cast<std::size_t>(workers));
    loader.spawn(run_batches(std::move(batch_rx)));
    base::TaskSet<SendOutcome> set(ex);
    auto pieces = make_send_pieces();
    for (std::uint64_t w = 0; w < workers; ++w)
      set.spawn(send_file_worker(conn, queue, transfer, plan, batch_tx, pieces));
    batch_tx.reset();
    auto collecting = first_worker_failure(set);
    auto ended = base::ending_with(std::move(collecting), set, loader);
    held = co_await std::move(ended);
  }
  if (held) co_return std::move(*held);

  SenderMessage done_message(Done{});
  auto finished = co_await write_frame(send, done_message);
  if (!finished.ok()) co_return SendError::interrupted(std::move(finished).error());
  auto reply = co_await read_reply(recv, *transfer);
  if (!reply) co_return SendError::cancelled();
  if (!reply->ok()) co_return SendError::interrupted(std::move(*reply).error());
  auto* ack = std::get_if<DoneAck>(&**reply);
  if (!ack) co_return SendError::fatal(base::Error("protocol error: unexpected reply to Done"));
  if (!ack->complete)
    co_return SendError::interrupted(
        base::Error::msg("receiver reports {} incomplete files", ack->missing.size()));
  co_return std::nullopt;
}

}  // namespace

base::Task<void> backoff_wait(const Transfer& transfer, std::uint32_t n, const TransferTimings& timings) {
  auto waiting = base::race(base::race(base::sleep(timings.backoff(n)), transfer.wake().notified()),
                            transfer.cancel().cancelled());
  (void)co_await std::move(waiting);
}

namespace {

// The offer, the receiver's answer and the files, on the exchange's control stream.
base::Task<SendOutcome> offer_and_send(net::Connection& conn, net::SendStream& send,
                                       net::RecvStream& recv, std::shared_ptr<Transfer> transfer,
                                       std::shared_ptr<const SendPlan> plan,
                                       std::uint64_t parallel_files, base::Clock::duration stall,
                                       PathWatch* paths) {
  SenderMessage offer(Offer{kProtocolVersion, transfer->id(), plan->manifest, std::nullopt});
  auto offered = co_await write_frame(send, offer);
  if (!offered.ok()) co_return SendError::interrupted(std::move(offered).error());

  std::vector<AcceptEntry> entries;
  for (;;) {
    auto reply = co_await read_reply(recv, *transfer);
    if (!reply) co_return SendError::cancelled();
    if (!reply->ok()) co_return SendError::interrupted(std::move(*reply).error());
    auto& r = **reply;
    if (std::holds_alternative<Pending>(r)) {
      transfer->set_status(TransferStatus::waiting_for_peer("waiting for acceptance"));
      continue;
    }
    if (auto* accept = std::get_if<Accept>(&r)) {
      entries = std::move(accept->entries);
      break;
    }
    if (auto* decline = std::get_if<Decline>(&r)) {
      switch (decline->reason.kind) {
        case DeclineReason::Kind::declined:
          co_return SendError::fatal(base::Error("declined", base::ErrorKind::declined));
        case DeclineReason::Kind::busy:
          co_return SendError::interrupted(base::Error("peer busy", base::ErrorKind::busy));
        default:
          co_return SendError::fatal(base::Error::msg("peer rejected the transfer: {}",
                                                      decline_reason_text(decline->reason)));
      }
    }
    co_return SendError::fatal(base::Error("protocol error: unexpected DoneAck"));
  }

  transfer->set_status(TransferStatus::active());
  const auto& files = plan->manifest.files;
  struct Resume {
    std::uint64_t offset = 0;
    bool complete = false;
  };
  std::vector<Resume> resume(files.size());
  for (const auto& e : entries)
    if (e.index < files.size()) resume[e.index] = {e.offset, e.complete};

  auto queue = std::make_shared<SendJobQueue>();
  std::uint64_t bytes = 0;
  std::uint32_t done = 0;
  std::size_t jobs = 0;
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    if (resume[i].complete) {
      ++done;
      bytes += files[i].size;
      continue;
    }
    auto offset = resume[i].offset > files[i].size ? 0 : resume[i].offset;
    queue->put({offset, i, 0});
    bytes += offset;
    ++jobs;
  }
  transfer->bytes_done.store(bytes);
  transfer->files_done.store(done);
  // What the receiver held before did not cross this connection.
  if (paths) paths->restart();

  auto workers = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(std::max<std::size_t>(jobs, 1),
                                 std::max<std::uint64_t>(parallel_files, 1)));
  auto ex = co_await base::asio::this_coro::executor;
  base::TaskSet<base::Result<void>> stall_watch(ex);
  stall_watch.spawn(watch_send_stall(transfer, stall));
  auto sending = send_files_and_done(conn, send, recv, transfer, plan, std::move(queue), workers);
  auto ended = base::ending_with(std::move(sending), stall_watch);
  co_return co_await std::move(ended);
}

// The code an exchange's connection is closed with once the exchange is over. An interrupted
// one asks the receiver to wait for the next; where the receiver closed first, it has no effect.
const CloseCode& close_code_of(const SendOutcome& outcome) {
  if (!outcome) return kCloseDone;
  switch (outcome->kind) {
    case SendError::Kind::fatal: return kCloseFailed;
    case SendError::Kind::cancelled: return kCloseCancelled;
    case SendError::Kind::interrupted: break;
  }
  return kCloseRetry;
}

// A cancel closes the connection before the exchange it ends lets go of its streams.
base::Task<void> close_when_cancelled(net::Connection& conn, const Transfer& transfer) {
  co_await transfer.cancel().cancelled();
  close_transfer(conn, kCloseCancelled);
}

}  // namespace

base::Task<SendOutcome> send_on_connection(net::Connection conn, std::shared_ptr<Transfer> transfer,
                                           std::shared_ptr<const SendPlan> plan,
                                           std::uint64_t parallel_files,
                                           base::Clock::duration stall, PathWatch* paths) {
  auto control = co_await conn.open_bi();
  if (!control.ok()) {
    close_transfer(conn, kCloseRetry);
    co_return SendError::interrupted(
        base::Error::msg("open control stream: {}", control.error().message()));
  }
  auto& [send, recv] = *control;
  auto exchanging = offer_and_send(conn, send, recv, std::move(transfer), std::move(plan),
                                   parallel_files, stall, paths);
  auto outcome = co_await std::move(exchanging);
  // The receiver hears how the exchange ended before it sees the streams go: a control stream
  // that breaks first looks like a lost connection, which it would wait for.
  if (paths) paths->settle();
  close_transfer(conn, close_code_of(outcome));
  co_return outcome;
}

namespace {

// Dials, offers and sends until an exchange completes, the transfer is cancelled or it fails for
// good: its outcome.
base::Task<TransferStatus> send_until_ended(SendTask& task) {
  auto& transfer = *task.transfer;
  const auto& events = task.events;
  std::uint32_t attempts = 0, busy = 0;

  for (;;) {
    if (transfer.cancel().is_cancelled()) co_return TransferStatus::cancelled();
    transfer.set_status(TransferStatus::connecting());

    auto dialling = task.endpoint.dial(task.peer, std::string(kProtocolLabel), transfer.cancel());
    auto dialled = co_await std::move(dialling);
    if (transfer.cancel().is_cancelled()) {
      if (dialled.ok()) close_transfer(*dialled, kCloseCancelled);
      continue;
    }
    if (!dialled.ok()) {
      const auto& why = dialled.error().message();
      if (++attempts > kMaxAttempts)
        co_return TransferStatus::failed(fmt::format("could not reach peer: {}", why));
      waiting_for_peer(transfer, events, "peer unreachable, retrying");
      offer_event(
          events,
          {Event::Log{"debug", fmt::format("connect attempt {} failed: {}", attempts, why)}});
      co_await backoff_wait(transfer, attempts, task.timings);
      continue;
    }

    auto conn = std::move(*dialled);
    auto paths = watch_connection_paths(*task.tasks, task.transfer, conn);
    // Every wait of the exchange gives way to a cancel: the writes to a receiver that vanished
    // would wait until the connection's idle time-out.
    auto exchanging =
        base::race(send_on_connection(conn, task.transfer, task.plan, task.parallel_files,
                                      task.timings.send_stall, paths.get()),
                   close_when_cancelled(conn, transfer));
    auto raced = co_await std::move(exchanging);
    SendOutcome outcome =
        raced.index() == 0 ? std::move(std::get<0>(raced)) : SendError::cancelled();
    // The connection's work is over: its share of relayed bytes is final before any event says so.
    paths->settle();
    // The exchange has closed the connection with the code of its outcome.
    if (!outcome) co_return TransferStatus::completed();
    switch (outcome->kind) {
      case SendError::Kind::fatal: co_return TransferStatus::failed(outcome->error->message());
      case SendError::Kind::cancelled: co_return TransferStatus::cancelled();
      case SendError::Kind::interrupted:
        break;
    }

    if (auto ended = ended_by_receiver(conn)) co_return std::move(*ended);
    const std::string why = outcome->error->message();
    std::uint32_t pause_for;
    if (outcome->error->is(base::ErrorKind::busy)) {
      if (++busy > kMaxBusy) co_return TransferStatus::failed("peer stayed busy");
      pause_for = 3;
    } else {
      if (++attempts > kMaxAttempts)
        co_return TransferStatus::failed(
            fmt::format("gave up after repeated interruptions: {}", why));
      pause_for = attempts;
    }
    waiting_for_peer(transfer, events, fmt::format("{}; reconnecting", why));
    co_await backoff_wait(transfer, pause_for, task.timings);
  }
}

}  // namespace

base::Task<void> send_transfer(SendTask task) {
  auto sending = send_until_ended(task);
  auto outcome = co_await std::move(sending);
  auto concluding = conclude_transfer(*task.transfer, std::move(outcome), task.events);
  (void)co_await std::move(concluding);
}

void spawn_send_task(base::TaskSet<void>& owner, SendTask task) {
  owner.spawn(send_transfer(std::move(task)));
}

}  // namespace tarvo::core
