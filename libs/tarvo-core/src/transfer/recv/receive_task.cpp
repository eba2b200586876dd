#include "transfer/recv/receive_task.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/hex.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/connection_paths.hpp"
#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/file_phase.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/store_failure.hpp"
#include "transfer/state/decline_reason_text.hpp"
#include "transfer/state/progress_task.hpp"
#include "util/transfer_id.hpp"

#include <sys/stat.h>

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

// Declines, and closes once the sender has read it (or the wait is over) with the code that says
// so: "retry" for a busy node, which the sender may ask again later, "failed" for every refusal.
base::Task<base::Result<void>> decline(net::Connection& conn, net::SendStream& send, DeclineReason&& reason,
                                       const TransferTimings& timings) {
  const auto& code = reason.kind == DeclineReason::Kind::busy ? kCloseRetry : kCloseFailed;
  const auto detail = decline_reason_text(reason);
  ReceiverReply reply(Decline{std::move(reason)});
  TARVO_CO_CHECK(co_await write_frame(send, reply));
  (void)co_await await_sender_close(conn, code, detail, timings.sender_close);
  co_return base::Ok{};
}

// The offer's own problems, answered with a decline: an unsafe or inconsistent manifest, an id
// that does not follow from the authenticated sender, its own id and the manifest.
std::optional<std::string> offer_problem(const Offer& offer, const net::EndpointId& peer,
                                         const net::EndpointId& own) {
  if (auto v = validate_manifest(offer.manifest); !v.ok()) return v.error().message();
  if (derive_transfer_id(peer, own, encode_manifest(offer.manifest)) != offer.transfer_id)
    return "transfer id does not match the offer";
  return std::nullopt;
}

// The resume point of file i: its full size when recorded complete and still whole on disk,
// else the length of what is there (0 when that is longer than the file). Nothing on the way is
// followed: a link where a file or folder should be counts as no file.
AcceptEntry resume_point(std::uint32_t i, const FileEntry& f, const DirFd& dest, const std::string& local,
                         bool recorded) {
  std::uint64_t length = 0;
  if (auto st = stat_beneath(dest, local); st.ok() && *st && S_ISREG((*st)->st_mode))
    length = static_cast<std::uint64_t>((*st)->st_size);
  if (recorded && length == f.size) return {i, f.size, true};
  return {i, length <= f.size ? length : 0, false};
}

// The destination of a receive made ready, once per context: the folder made and opened, the
// resume record read (or a new one with new local names), written back, and the manifest's
// folders made. True when no record was found: the top-level names were then chosen free of
// everything in the destination, so nothing of the transfer is there yet.
base::Result<bool> prepare_destination(ReceiveContext& ctx, const Manifest& manifest) {
  const auto files = static_cast<std::uint32_t>(manifest.files.size());
  std::error_code ec;
  std::filesystem::create_directories(ctx.dest, ec);
  if (ec) return base::Error(ec.message()).context(fmt::format("creating {}", ctx.dest.string()));
  TARVO_TRY(dest_dir, base::context(DirFd::open(ctx.dest), "opening {}", ctx.dest.string()));
  ctx.dest_dir = std::move(dest_dir);
  ctx.manifest = manifest;
  auto stored = load_sidecar(ctx, files);
  using State = StoredSidecar::State;
  if (stored.state == State::read) {
    // Even the receiver's own record is checked again: names stand only where they can still be
    // this transfer's own items.
    auto names = choose_local_names(ctx.dest, manifest, &stored.record.rename);
    ctx.sidecar = {std::move(names), std::move(stored.record.complete), files};
  } else {
    const std::map<std::string, std::string> none;
    auto names = stored.state == State::unreadable ? choose_local_names(ctx.dest, manifest, &none, true)
                                                   : choose_local_names(ctx.dest, manifest);
    ctx.sidecar = {std::move(names), {}, files};
  }
  TARVO_CHECK(store_sidecar(ctx));
  for (const auto& d : manifest.dirs)
    (void)open_dir_beneath(ctx.dest_dir, local_relative_path(ctx.sidecar.rename, d), true);
  return stored.state == State::missing;
}

// Where every file resumes; a recorded file that is no longer whole is complete no more. A new
// destination (`fresh`) holds none of the files: every one starts at 0 without a look at the disk.
std::vector<AcceptEntry> resume_points(ReceiveContext& ctx, bool fresh) {
  const auto files = static_cast<std::uint32_t>(ctx.manifest.files.size());
  std::vector<AcceptEntry> entries;
  entries.reserve(files);
  if (fresh) {
    for (std::uint32_t i = 0; i < files; ++i) entries.push_back({i, 0, false});
    return entries;
  }
  IndexSet still_whole;
  for (std::uint32_t i = 0; i < files; ++i) {
    const auto& f = ctx.manifest.files[i];
    auto point = resume_point(i, f, ctx.dest_dir, local_relative_path(ctx.sidecar.rename, f.path),
                              ctx.sidecar.complete.contains(i));
    if (point.complete) still_whole.insert(i);
    entries.push_back(point);
  }
  ctx.sidecar.complete = std::move(still_whole);
  return entries;
}

struct ArrivedOffer {
  net::SendStream send;
  net::RecvStream recv;
  std::optional<SenderMessage> first;  // absent when the node had no room to hear it
};

// The control stream and, when the node has room for it among the open offers, its first message.
base::Task<base::Result<ArrivedOffer>> arrival(net::Connection& conn,
                                               std::optional<ReceiverState::OfferSlot>& slot) {
  auto control = co_await conn.accept_bi();
  if (!control.ok()) co_return std::move(control).error().context("accepting control stream");
  ArrivedOffer arrived{std::move(control->first), std::move(control->second), std::nullopt};
  if (!slot) co_return arrived;
  TARVO_CO_TRY(length, co_await read_frame_length(arrived.recv));
  if (!slot->admit(length)) co_return arrived;
  auto reading = read_frame_body<SenderMessage>(arrived.recv, length);
  TARVO_CO_TRY(first, co_await std::move(reading));
  arrived.first = std::move(first);
  co_return arrived;
}

Event incoming_offer(const Offer& offer, const net::EndpointId& peer, bool accepted,
                     std::optional<DeclineReason> reason) {
  return {Event::IncomingOffer{base::hex_encode(offer.transfer_id), peer.to_string(),
                               offer.manifest.root_name, offer.manifest.total_bytes,
                               static_cast<std::uint32_t>(offer.manifest.files.size()), accepted,
                               std::move(reason)}};
}

// A completed receive whose sender may not have heard so, offered again by that sender.
bool completed_unheard(const std::shared_ptr<Transfer>& t, const net::EndpointId& peer) {
  return t && t->direction() == Direction::receive && t->peer() == peer && t->completion_unconfirmed.load() &&
         t->status().kind == TransferStatus::Kind::completed;
}

// Tells the returning sender of a completed receive that every file is here: an Accept with every
// file complete, and the DoneAck to its Done. Nothing is received or reported again.
base::Task<base::Result<void>> confirm_completed(net::Connection& conn, net::SendStream& send, net::RecvStream& recv,
                                                 const Manifest& manifest, Transfer& transfer,
                                                 const TransferTimings& timings) {
  std::vector<AcceptEntry> entries;
  entries.reserve(manifest.files.size());
  for (std::uint32_t i = 0; i < manifest.files.size(); ++i) entries.push_back({i, manifest.files[i].size, true});
  ReceiverReply accept(Accept{std::move(entries)});
  TARVO_CO_CHECK(co_await write_frame(send, accept));
  TARVO_CO_TRY(done, co_await read_frame<SenderMessage>(recv));
  if (!std::holds_alternative<Done>(done)) co_return base::Error("protocol error on control stream");
  ReceiverReply ack(DoneAck{true, {}});
  TARVO_CO_CHECK(co_await write_frame(send, ack));
  auto closing = await_sender_close(conn, kCloseDone, {}, timings.sender_close);
  if (co_await std::move(closing) == kCloseDone.code) transfer.completion_unconfirmed = false;
  co_return base::Ok{};
}

base::Task<base::Result<void>> receive_offer(net::Connection& conn, net::EndpointId peer,
                                             std::shared_ptr<ProtocolState> state) {
  // A peer that connects and says nothing is not waited for: the offer has a time to arrive in.
  auto slot = state->receiver->try_open_offer();
  auto arriving = base::race(arrival(conn, slot), base::sleep(state->timings.offer_arrival));
  auto arrived_or_late = co_await std::move(arriving);
  if (arrived_or_late.index() == 1) co_return base::Error("no offer arrived in time");
  TARVO_CO_TRY(arrived, std::move(std::get<0>(arrived_or_late)));
  auto& send = arrived.send;
  auto& recv = arrived.recv;
  if (!arrived.first) {
    DeclineReason busy{DeclineReason::Kind::busy, {}};
    co_return co_await decline(conn, send, std::move(busy), state->timings);
  }

  auto* offer_ptr = std::get_if<Offer>(&*arrived.first);
  if (!offer_ptr) co_return base::Error("protocol error: Done before Offer");
  Offer offer = std::move(*offer_ptr);
  arrived.first.reset();

  if (offer.protocol_version < kOldestProtocolVersion || offer.protocol_version > kProtocolVersion) {
    slot.reset();  // not held while the decline waits for the sender to go
    auto reason = DeclineReason::other(fmt::format("unsupported protocol version {}", offer.protocol_version));
    co_return co_await decline(conn, send, std::move(reason), state->timings);
  }
  if (auto problem = offer_problem(offer, peer, state->own_id)) {
    slot.reset();
    auto reason = DeclineReason::other(*problem);
    co_return co_await decline(conn, send, std::move(reason), state->timings);
  }
  // The user accepted this transfer before and every file is here.
  if (auto earlier = registry_find(state->transfers, offer.transfer_id); completed_unheard(earlier, peer)) {
    slot.reset();
    co_return co_await confirm_completed(conn, send, recv, offer.manifest, *earlier, state->timings);
  }
  if (offer.protocol_version >= kPendingProtocolVersion) {
    ReceiverReply pending(Pending{});
    TARVO_CO_CHECK(co_await write_frame(send, pending));
  }

  const auto files = static_cast<std::uint32_t>(offer.manifest.files.size());
  OfferSummary summary{offer.manifest.root_name, offer.offer_text, peer, offer.transfer_id,
                       offer.manifest.total_bytes, files};
  auto deciding = base::race(state->offer_handler->decide(peer, std::move(summary), *slot), conn.closed());
  auto decided = co_await std::move(deciding);
  if (decided.index() == 1) co_return base::Ok{};  // the sender left before the answer
  slot.reset();
  auto decision = std::move(std::get<0>(decided));
  if (auto* no = std::get_if<OfferDecision::Decline>(&decision.choice)) {
    auto declined = incoming_offer(offer, peer, false, no->reason);
    co_await send_event(state->events, std::move(declined));
    co_return co_await decline(conn, send, std::move(no->reason), state->timings);
  }
  const fs::path dest = std::get<OfferDecision::Accept>(decision.choice).dest;

  auto entry = registry_get_or_insert(state->transfers, offer.transfer_id, Direction::receive, peer,
                                      offer.manifest.root_name, dest);
  auto transfer = entry.transfer;
  const auto receive = transfer->receives.fetch_add(1) + 1;
  transfer->total_bytes.store(offer.manifest.total_bytes);
  transfer->total_files.store(files);
  transfer->set_dest(dest);

  // Two connections of one transfer into one folder share one context: one handler per file and
  // one record in memory between them.
  auto ctx = state->receiver->context_for(offer.transfer_id, dest);
  // The newest connection of a transfer is the one its sender is on: an earlier one still here
  // has lost its sender. Its handlers are stopped, and the resume points are taken once they have.
  auto taken_over = ctx->take_over();
  co_await ctx->claims.idle();
  std::vector<AcceptEntry> entries;
  {
    auto guard = co_await ctx->sidecar_mutex.lock();
    // The destination is made ready and the resume points are found in one blocking job.
    auto preparing = base::spawn_blocking([&]() -> base::Result<std::vector<AcceptEntry>> {
      bool fresh = false;
      if (!ctx->dest_dir) {
        TARVO_TRY(made_new, prepare_destination(*ctx, offer.manifest));
        fresh = made_new;
      }
      return resume_points(*ctx, fresh);
    });
    auto prepared = co_await std::move(preparing);
    if (!prepared.ok()) {
      guard.unlock();
      // The folder or the resume record cannot be written: no new attempt mends that. Said once;
      // a sender that offers again after it hears it as a decline.
      auto failed = TransferStatus::failed(store_failure_reason(dest, prepared.error()));
      const auto detail = store_failure_detail(prepared.error());
      const bool repeated = repeats_replaced_outcome(*transfer, failed);
      transfer->set_status(std::move(failed));
      if (!repeated) {
        co_await report_failed(state->events, *transfer);
        close_transfer(conn, kCloseFailed, detail);
        co_return base::Ok{};
      }
      co_return co_await decline(conn, send, DeclineReason::other(detail), state->timings);
    }
    entries = std::move(*prepared);
  }

  std::uint64_t bytes = 0;
  std::uint32_t done = 0;
  for (const auto& e : entries) {
    bytes += e.complete ? offer.manifest.files[e.index].size : e.offset;
    done += e.complete ? 1 : 0;
  }
  transfer->bytes_done.store(bytes);
  transfer->files_done.store(done);
  transfer->set_status(TransferStatus::active());

  ReceiverReply accept(Accept{std::move(entries)});
  auto written = co_await write_frame(send, accept);
  if (!written.ok()) {
    // The connection broke: the sender dials again.
    close_transfer(conn, kCloseRetry);
    wait_for_sender(transfer, ctx, state->events, state->timings, receive, *state->tasks, written.error());
    co_return std::move(written).error();
  }
  auto accepted = incoming_offer(offer, peer, true, std::nullopt);
  co_await send_event(state->events, std::move(accepted));
  if (entry.is_new) spawn_progress_task(*state->tasks, transfer, state->events);
  auto paths = watch_connection_paths(*state->tasks, transfer, conn);

  co_return co_await run_file_phase(conn, std::move(send), std::move(recv), transfer, ctx, std::move(paths),
                                    state->events, state->timings, receive, std::move(taken_over),
                                    *state->tasks);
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
