#include "transfer/recv/receive_task.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/connection_paths.hpp"
#include "transfer/recv/completed_unheard.hpp"
#include "transfer/recv/dest_names.hpp"
#include "transfer/recv/destination.hpp"
#include "transfer/recv/file_phase.hpp"
#include "transfer/recv/offer_answer.hpp"
#include "transfer/recv/offer_arrival.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/receive_endings.hpp"
#include "transfer/recv/receive_turn.hpp"
#include "transfer/recv/run_sized.hpp"
#include "transfer/recv/store_failure.hpp"
#include "transfer/state/progress_task.hpp"

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

// What a receive keeps beyond its manifest: per file its place in the record and its resume
// point, per top-level item its names and identity.
constexpr std::uint64_t kKeptPerFile = 20;
constexpr std::uint64_t kKeptPerTopLevelItem = 160;

// Each step below takes what the one before it gave, and gives nothing once it has answered the
// offer itself (a decline, a confirmation) or the sender has gone.

// The offer heard out and checked, its manifest counted against the node's bound.
struct ScreenedOffer {
  net::SendStream send;
  net::RecvStream recv;
  BudgetHolder who;
  HeldOffer held;          // with its manifest's share; the frame's room went back
  std::uint64_t kept = 0;  // what its receive keeps in memory
};

// Screened: the offer arrives within its time, checked as it comes; its transfer id must be the one
// its manifest gives; a completed transfer whose sender did not hear so is confirmed; and its
// manifest must fit in the node's bound.
base::Task<base::Result<std::optional<ScreenedOffer>>> screen_offer(net::Connection& conn,
                                                                    const net::EndpointId& peer,
                                                                    ProtocolState& state) {
  // A peer that connects and says nothing is not waited for: the offer has a time to arrive in.
  ArrivalTime time(state.timings.offer_arrival);
  auto arriving = base::race(arrival(conn, peer, state, time), time.over());
  auto arrived_or_late = co_await std::move(arriving);
  if (arrived_or_late.index() == 1) co_return base::Error("no offer arrived in time");
  TARVO_CO_TRY(arrived, std::move(std::get<0>(arrived_or_late)));
  auto& send = arrived.send;
  auto& held = arrived.held;
  std::optional<DeclineReason> refused;
  std::optional<OfferSummary> told;
  if (arrived.unheard) {
    refused = std::move(arrived.unheard);
    // The application refused the sender by its id alone: said as for any offer it declines,
    // with what had come of the offer (its size only when it had come whole).
    if (refused->kind == DeclineReason::Kind::not_authorized) {
      const CompactOffer* whole =
          held.message ? std::get_if<CompactOffer>(&*held.message) : nullptr;
      told = OfferSummary{arrived.root_name,
                          std::nullopt,
                          peer,
                          arrived.id,
                          whole ? whole->manifest.total_bytes() : 0,
                          whole ? whole->manifest.file_count() : 0};
    }
  } else if (std::holds_alternative<Done>(*held.message)) {
    co_return base::Error("protocol error: Done before Offer");
  } else if (auto* refusal = std::get_if<RefusedOffer>(&*held.message)) {
    refused = std::move(refusal->reason);
  }
  if (refused) {
    auto declining =
        decline(conn, send, std::move(*refused), std::move(held), state, std::move(told));
    TARVO_CO_CHECK(co_await std::move(declining));
    co_return std::nullopt;
  }

  auto& offer = held.offer();
  auto deriving = run_sized(offer.manifest.memory_bytes(),
                            [&] { return derive_transfer_id(peer, state.own_id, offer.manifest); });
  const auto derived = co_await std::move(deriving);
  if (derived != offer.transfer_id) {
    auto declining =
        decline(conn, send, DeclineReason::other("transfer id does not match the offer"),
                std::move(held), state);
    TARVO_CO_CHECK(co_await std::move(declining));
    co_return std::nullopt;
  }
  // The user accepted this transfer before and every file is here.
  if (auto earlier = registry_find(state.transfers, offer.transfer_id);
      completed_unheard(earlier, peer)) {
    auto confirming =
        confirm_completed(conn, send, arrived.recv, std::move(held), *earlier, state.timings);
    TARVO_CO_CHECK(co_await std::move(confirming));
    co_return std::nullopt;
  }
  // The manifest stays in memory for the whole receive: it counts against the node's bound from
  // now on. One that alone is more than its sender may hold is too large, else the node is busy.
  const std::uint64_t kept = offer.manifest.memory_bytes() +
                             kKeptPerFile * offer.manifest.file_count() +
                             kKeptPerTopLevelItem * arrived.top_level_items;
  held.share = state.receiver->manifest_bytes(arrived.who);
  const bool too_large = kept > state.receiver->most_manifest_bytes(arrived.who);
  if (too_large || !held.share.grow(kept)) {
    auto reason = too_large ? DeclineReason{DeclineReason::Kind::too_large, {}} : busy();
    auto declining = decline(conn, send, std::move(reason), std::move(held), state);
    TARVO_CO_CHECK(co_await std::move(declining));
    co_return std::nullopt;
  }
  held.frame = BudgetLease();  // the manifest's share counts it now
  co_return ScreenedOffer{std::move(arrived.send), std::move(arrived.recv), arrived.who,
                          std::move(held), kept};
}

// The offer the application accepted.
struct AskedOffer {
  net::SendStream send;
  net::RecvStream recv;
  HeldOffer held;        // with its manifest's share
  OfferSummary summary;  // as the application was told it
  fs::path dest;
};

// Asked: a sender that knows Pending hears that the offer waits; the application decides, the
// offer meanwhile in its place among the open offers, or among the waiting ones once it waits for
// the user; an accepted one counts among the manifests again.
base::Task<base::Result<std::optional<AskedOffer>>> ask_about_offer(net::Connection& conn,
                                                                    const net::EndpointId& peer,
                                                                    ScreenedOffer screened,
                                                                    ProtocolState& state) {
  auto& send = screened.send;
  auto& held = screened.held;
  auto& offer = held.offer();
  std::optional<OfferSlot> slot(std::in_place, *state.receiver, std::move(*held.place),
                                std::move(held.share), state.trusted);
  held.place.reset();
  if (offer.protocol_version >= kPendingProtocolVersion) {
    ReceiverReply pending(Pending{});
    TARVO_CO_CHECK(co_await write_frame(send, pending));
  }

  OfferSummary summary{std::string(offer.manifest.root_name()),
                       offer.offer_text,
                       peer,
                       offer.transfer_id,
                       offer.manifest.total_bytes(),
                       offer.manifest.file_count()};
  auto deciding = base::race(state.offer_handler->decide(peer, summary, *slot), conn.closed());
  auto decided = co_await std::move(deciding);
  if (decided.index() == 1) co_return std::nullopt;  // the sender left before the answer
  held.share = slot->take_manifest_share();
  slot.reset();
  auto decision = std::move(std::get<0>(decided));
  if (auto* no = std::get_if<OfferDecision::Decline>(&decision.choice)) {
    auto declining =
        decline(conn, send, std::move(no->reason), std::move(held), state, std::move(summary));
    TARVO_CO_CHECK(co_await std::move(declining));
    co_return std::nullopt;
  }
  // An offer that waited for its answer counts among the manifests again.
  if (held.share.held() < screened.kept) {
    BudgetHolder now = screened.who;
    now.trusted = state.trusted && state.trusted->contains(peer);
    held.share = state.receiver->manifest_bytes(now);
    if (!held.share.grow(screened.kept)) {
      auto declining = decline(conn, send, busy(), std::move(held), state);
      TARVO_CO_CHECK(co_await std::move(declining));
      co_return std::nullopt;
    }
  }
  auto dest = std::move(std::get<OfferDecision::Accept>(decision.choice).dest);
  co_return AskedOffer{std::move(send), std::move(screened.recv), std::move(held),
                       std::move(summary), std::move(dest)};
}

// The folder or the resume record cannot be written: no new attempt mends that, and the transfer
// fails. A sender that offers again after it hears it as a decline, and this side says it again.
base::Task<base::Result<void>> fail_preparation(net::Connection& conn, net::SendStream& send,
                                                Transfer& transfer, const fs::path& dest,
                                                base::Error error, HeldOffer held,
                                                const ProtocolState& state) {
  held = HeldOffer();
  auto failed = TransferStatus::failed(store_failure_reason(dest, error));
  const auto detail = store_failure_detail(error);
  const bool repeated = repeats_replaced_outcome(transfer, failed);
  auto concluding = conclude_transfer(transfer, std::move(failed), state.events);
  (void)co_await std::move(concluding);
  if (!repeated) {
    close_transfer(conn, kCloseFailed, detail);
    co_return base::Ok{};
  }
  auto declining = decline(conn, send, DeclineReason::other(detail), std::move(held), state);
  co_return co_await std::move(declining);
}

// The accepted offer's receive made ready.
struct PreparedReceive {
  net::SendStream send;
  net::RecvStream recv;
  OfferSummary summary;
  ReceiveTurn turn;
  bool new_record = false;  // the transfer's record was made for this offer
  std::shared_ptr<ReceiveContext> ctx;
  base::CancellationToken taken_over;
  ResumePoints points;
};

// Prepared: the destination must hold the offer's names apart; the transfer's record is found or
// made and takes this offer's turn; this connection takes the context over from an earlier one of
// the transfer; the destination is made ready and where each file resumes is found.
base::Task<base::Result<std::optional<PreparedReceive>>> prepare_receive(
    net::Connection& conn, const net::EndpointId& peer, AskedOffer asked, ProtocolState& state) {
  auto& send = asked.send;
  auto& held = asked.held;
  auto& offer = held.offer();
  const fs::path& dest = asked.dest;
  // Only the destination knows whether two of the offer's names are one entry there. A folder
  // that cannot be made or tried is the preparation's to report.
  auto screening = base::spawn_blocking([&] { return screen_destination(dest, offer.manifest); });
  auto screened = co_await std::move(screening);
  if (screened.ok() && screened->clash) {
    auto declining =
        decline(conn, send, std::move(*screened->clash), std::move(held), state, asked.summary);
    TARVO_CO_CHECK(co_await std::move(declining));
    co_return std::nullopt;
  }
  const bool names_fold = screened.ok() && screened->folds;

  auto entry = registry_get_or_insert(state.transfers, offer.transfer_id, Direction::receive, peer,
                                      asked.summary.root_name, dest);
  auto turn = ReceiveTurn::take(entry.transfer);
  auto& transfer = turn.transfer();
  transfer.total_bytes.store(asked.summary.total_bytes);
  transfer.total_files.store(asked.summary.total_files);
  transfer.set_dest(dest);

  // Two connections of one transfer into one folder share one context: one handler per file and
  // one record and manifest in memory between them.
  auto ctx = state.receiver->context_for(offer.transfer_id, dest, peer);
  // The newest connection of a transfer is the one its sender is on: an earlier one still here
  // has lost its sender. Its handlers are stopped, and the resume points are taken once they have.
  auto taken_over = ctx->take_over();
  co_await ctx->claims.idle();
  auto guard = co_await ctx->sidecar_mutex.lock();
  // The destination is made ready and the resume points are found in one blocking job.
  auto preparing = base::spawn_blocking([&]() -> base::Result<ResumePoints> {
    bool fresh = false;
    if (!ctx->dest_dir) {
      ctx->names_fold = names_fold;
      ctx->manifest = std::move(offer.manifest);
      ctx->manifest_lease = std::move(held.share);
      TARVO_TRY(made_new, prepare_destination(*ctx, state.records));
      fresh = made_new;
    }
    return resume_points(*ctx, fresh);
  });
  auto prepared = co_await std::move(preparing);
  if (!prepared.ok()) {
    // Nothing of this context is used again: the manifest's room goes back before the sender is
    // waited for, and a later offer starts afresh.
    ctx->retired = true;
    ctx->manifest_lease = BudgetLease();
    guard.unlock();
    auto failing = fail_preparation(conn, send, transfer, dest, std::move(prepared).error(),
                                    std::move(held), state);
    TARVO_CO_CHECK(co_await std::move(failing));
    co_return std::nullopt;
  }
  guard.unlock();
  // A later connection's copy of the manifest goes: the context has its one.
  held = HeldOffer();
  co_return PreparedReceive{std::move(send),       std::move(asked.recv), std::move(asked.summary),
                            std::move(turn),       entry.is_new,          std::move(ctx),
                            std::move(taken_over), std::move(*prepared)};
}

// Started: the transfer is active from the Accept on, which tells the sender where each file
// resumes; the engine hears of the accepted offer, and the file phase follows. A connection that
// breaks before the Accept is out leaves the transfer waiting for its sender.
base::Task<base::Result<void>> start_receive(net::Connection& conn, PreparedReceive prepared,
                                             const ProtocolState& state) {
  auto& transfer = prepared.turn.transfer();
  transfer.bytes_done.store(prepared.points.bytes_done);
  transfer.files_done.store(prepared.points.files_done);
  transfer.set_status(TransferStatus::active());

  auto written = co_await write_frame_body(prepared.send, std::move(prepared.points.accept));
  if (!written.ok()) {
    // The connection broke: the sender dials again.
    close_transfer(conn, kCloseRetry);
    wait_for_sender(prepared.turn, prepared.ctx, state, written.error());
    co_return std::move(written).error();
  }
  auto accepted = offer_answered(prepared.summary, std::nullopt);
  co_await send_event(state.events, std::move(accepted));
  const auto& shared = prepared.turn.shared();
  if (prepared.new_record) spawn_progress_task(*state.tasks, shared, state.events);
  auto paths = watch_connection_paths(*state.tasks, shared, conn);

  AcceptedReceive receive{conn,
                          std::move(prepared.send),
                          std::move(prepared.recv),
                          std::move(prepared.turn),
                          std::move(prepared.ctx),
                          std::move(paths),
                          std::move(prepared.taken_over)};
  auto phase = run_file_phase(std::move(receive), state);
  co_return co_await std::move(phase);
}

base::Task<base::Result<void>> receive_offer(net::Connection& conn, net::EndpointId peer,
                                             std::shared_ptr<ProtocolState> state) {
  auto screening = screen_offer(conn, peer, *state);
  TARVO_CO_TRY(screened, co_await std::move(screening));
  if (!screened) co_return base::Ok{};
  auto asking = ask_about_offer(conn, peer, std::move(*screened), *state);
  TARVO_CO_TRY(asked, co_await std::move(asking));
  if (!asked) co_return base::Ok{};
  auto preparing = prepare_receive(conn, peer, std::move(*asked), *state);
  TARVO_CO_TRY(prepared, co_await std::move(preparing));
  if (!prepared) co_return base::Ok{};
  auto starting = start_receive(conn, std::move(*prepared), *state);
  co_return co_await std::move(starting);
}

}  // namespace

base::Task<base::Result<void>> receive_transfer(net::Connection conn, net::EndpointId peer,
                                                std::shared_ptr<ProtocolState> state) {
  auto receiving = receive_offer(conn, peer, std::move(state));
  auto received = co_await std::move(receiving);
  // A receive that failed says so in the close, never with the sender's "done"; one that ended
  // well closed already, with the code that says how.
  if (!received.ok()) close_transfer(conn, kCloseFailed, received.error().message());
  co_return received;
}

}  // namespace tarvo::core
