#include "transfer/recv/receive_endings.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/log.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/recv/placement.hpp"
#include "transfer/recv/sender_close.hpp"
#include "transfer/recv/unfinished_files.hpp"

namespace tarvo::core {
namespace {

auto endings_log() { return base::logger("tarvo_core::transfer::recv"); }

std::vector<std::uint32_t> missing_indices(const IndexSet& complete, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!complete.contains(i)) out.push_back(i);
  return out;
}

// Ended, not just asked to: a file still being stored would come back after the clean-up.
base::Task<void> stop_storing(PhaseTasks& own) {
  auto handlers = own.handlers.shutdown();
  co_await std::move(handlers);
  auto storer = own.storer.shutdown();
  co_await std::move(storer);
}

// Takes away what a receive that ends for good leaves unfinished.
base::Task<void> discard_unfinished(ReceiveContext& ctx) {
  auto guard = co_await ctx.sidecar_mutex.lock();
  auto discarding = base::spawn_blocking([&ctx] {
    discard_unfinished_files(ctx);
    return true;
  });
  (void)co_await std::move(discarding);
}

// The receive ends for good: what it left unfinished goes, then the transfer ends with `outcome`.
base::Task<void> end_for_good(FilePhase& phase, TransferStatus outcome) {
  co_await discard_unfinished(*phase.receive.ctx);
  auto concluding =
      conclude_transfer(phase.receive.turn.transfer(), std::move(outcome), phase.node.events);
  (void)co_await std::move(concluding);
}

// Every file is verified: the receive is complete, whether or not the DoneAck reached the sender.
// One that did not hear it is told so when it comes back. The record goes and the transfer's end
// is told while `held` keeps the context's sidecar mutex.
base::Task<void> end_completed(FilePhase& phase, base::AsyncMutex::Guard held, bool acked) {
  auto& conn = phase.receive.conn;
  auto& ctx = *phase.receive.ctx;
  auto removing = base::spawn_blocking([&ctx] {
    remove_finished_record(ctx);
    return true;
  });
  (void)co_await std::move(removing);
  phase.receive.paths->settle();
  auto& transfer = phase.receive.turn.transfer();
  transfer.completion_unconfirmed = true;
  auto concluding = conclude_transfer(transfer, TransferStatus::completed(), phase.node.events);
  (void)co_await std::move(concluding);
  held.unlock();
  if (!acked) {
    close_transfer(conn, kCloseDone);
    co_return;
  }
  auto closing = await_sender_close(conn, kCloseDone, {}, phase.node.timings.sender_close);
  const auto theirs = co_await std::move(closing);
  if (theirs == kCloseDone.code) transfer.completion_unconfirmed = false;
}

// The sender's Done: once every handler has ended, the DoneAck says which files are missing. With
// none the receive is complete; else what ends the phase instead.
base::Task<std::optional<PhaseEnd>> end_done(FilePhase& phase) {
  auto& ctx = phase.receive.ctx;
  while (auto r = co_await phase.own.handlers.join_next()) {
    if (!r->ok()) continue;  // aborted or crashed: dropped silently
    if (!(*r)->ok()) endings_log()->warn("file stream failed: {:#}", (*r)->error());
  }
  if (auto failed = phase.store_failure->error())
    co_return PhaseEnd{CannotStore{std::move(*failed)}};
  auto guard = co_await ctx->sidecar_mutex.lock();
  auto missing = ctx->record.read(
      [&](const Sidecar& s) { return missing_indices(s.complete, ctx->manifest.file_count()); });
  const bool complete = missing.empty();
  const auto count = missing.size();
  // Every file is in its place: the manifest's folders follow, the empty ones too.
  if (complete) {
    auto making = base::spawn_blocking([&ctx] {
      make_manifest_folders(*ctx);
      return true;
    });
    (void)co_await std::move(making);
  }
  ReceiverReply ack(DoneAck{complete, std::move(missing)});
  auto acked = co_await write_frame(phase.receive.control_send, ack);
  if (complete) {
    auto completing = end_completed(phase, std::move(guard), acked.ok());
    co_await std::move(completing);
    co_return std::nullopt;
  }
  guard.unlock();
  auto why = acked.ok() ? base::Error::msg("sender finished but {} files are incomplete", count)
                        : std::move(acked).error();
  co_return PhaseEnd{Interrupted{std::move(why)}};
}

// This side cancelled.
base::Task<void> end_cancelled_here(FilePhase& phase) {
  close_transfer(phase.receive.conn, kCloseCancelled);
  co_await stop_storing(phase.own);
  phase.receive.paths->settle();
  auto ending = end_for_good(phase, TransferStatus::cancelled());
  co_await std::move(ending);
}

// This side cannot store the files: no new attempt mends that, and the receive ends for good,
// said on this side. The sender hears why in the close.
base::Task<void> end_store_failed(FilePhase& phase, const base::Error& error) {
  close_transfer(phase.receive.conn, kCloseFailed, store_failure_detail(error));
  co_await stop_storing(phase.own);
  phase.receive.paths->settle();
  if (!phase.receive.turn.current()) co_return;
  auto ending = end_for_good(
      phase, TransferStatus::failed(store_failure_reason(phase.receive.ctx->dest, error)));
  co_await std::move(ending);
}

// The sender ended the transfer for good in its close: it cancelled or failed (`outcome`).
base::Task<void> end_closed_by_sender(FilePhase& phase, TransferStatus outcome) {
  co_await stop_storing(phase.own);
  phase.receive.paths->settle();
  if (!phase.receive.turn.current()) co_return;
  auto ending = end_for_good(phase, std::move(outcome));
  co_await std::move(ending);
}

// The connection or its control stream broke, the sender's Done left files missing, or a later
// connection took over: the sender's close says whether it ended the transfer; else this connection
// is given up, and the transfer waits for the sender to dial again.
base::Task<void> end_interrupted(FilePhase& phase, Interrupted interrupted) {
  auto& conn = phase.receive.conn;
  // A sender that drops its control stream may be about to say why it left.
  if (interrupted.control_failed && !conn.close_reason()) {
    auto closing = base::race(conn.closed(), base::sleep(phase.node.timings.sender_close_grace));
    (void)co_await std::move(closing);
  }
  phase.own.handlers.abort_all();
  std::optional<TransferStatus> ended_by_sender;
  if (peer_closed_with(conn, kCloseCancelled))
    ended_by_sender = TransferStatus::cancelled("cancelled by the sender");
  else if (auto failed = peer_closed_with(conn, kCloseFailed))
    ended_by_sender = TransferStatus::failed(failed->empty() ? "the sender failed" : *failed);
  if (ended_by_sender) {
    auto ending = end_closed_by_sender(phase, std::move(*ended_by_sender));
    co_await std::move(ending);
    co_return;
  }
  close_transfer(conn, kCloseRetry);
  wait_for_sender(phase.receive.turn, phase.receive.ctx, phase.node, interrupted.why);
}

// What a receive that waits for its sender keeps: what its end takes away, noted from the context
// once nothing else uses it, and the context then let go.
base::Task<std::shared_ptr<UnfinishedFiles>> keep_unfinished(std::shared_ptr<ReceiveContext> ctx) {
  auto guard = co_await ctx->sidecar_mutex.lock();
  co_return std::make_shared<UnfinishedFiles>(unfinished_files(*ctx));
}

}  // namespace

base::Task<void> end_file_phase(FilePhase& phase, PhaseEnd end) {
  if (std::holds_alternative<SenderDone>(end)) {
    auto ending = end_done(phase);
    auto after = co_await std::move(ending);
    if (!after) co_return;
    end = std::move(*after);
  }
  if (auto* failed = std::get_if<CannotStore>(&end)) {
    auto ending = end_store_failed(phase, failed->error);
    co_await std::move(ending);
  } else if (std::holds_alternative<CancelledHere>(end)) {
    auto ending = end_cancelled_here(phase);
    co_await std::move(ending);
  } else {
    auto ending = end_interrupted(phase, std::move(std::get<Interrupted>(end)));
    co_await std::move(ending);
  }
}

base::Task<void> await_sender_return(ReceiveTurn turn, std::shared_ptr<ReceiveContext> ctx,
                                     EventSender events, base::Clock::duration wait) {
  auto keeping = keep_unfinished(std::move(ctx));
  auto unfinished = co_await std::move(keeping);
  auto& transfer = turn.transfer();
  auto waiting = base::race(base::sleep(wait), transfer.cancel().cancelled());
  auto ended = co_await std::move(waiting);
  // A returning sender has the transfer now, whether its receive still runs or not.
  if (!turn.current()) co_return;
  // The receive ends for good either way: what it left unfinished goes, unless a returning sender
  // took it up meanwhile.
  auto discarding = base::spawn_blocking([&unfinished] { return discard(*unfinished); });
  const bool discarded = co_await std::move(discarding);
  if (!discarded) co_return;
  auto outcome = ended.index() == 1 ? TransferStatus::cancelled()
                                    : TransferStatus::failed("sender did not come back");
  auto concluding = conclude_transfer(transfer, std::move(outcome), events);
  (void)co_await std::move(concluding);
}

void wait_for_sender(const ReceiveTurn& turn, const std::shared_ptr<ReceiveContext>& ctx,
                     const ProtocolState& state, const base::Error& why) {
  if (!turn.current()) return;
  auto& transfer = turn.transfer();
  if (!transfer.set_status(TransferStatus::waiting_for_peer(
          fmt::format("{}; waiting for sender to reconnect", why.message()))))
    return;
  // The wait holds no place of the node's bound on manifests, and a returning sender's names are
  // chosen again, against what stands in the destination then.
  ctx->retired = true;
  ctx->manifest_lease = BudgetLease();
  offer_event(state.events, {Event::TransferProgress{transfer_snapshot(transfer)}});
  state.tasks->spawn(await_sender_return(turn, ctx, state.events, state.timings.sender_return));
}

}  // namespace tarvo::core
