#include "transfer/recv/receive_task.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/hex.hpp"
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/transfer/state/decline_reason_text.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/connection_paths.hpp"
#include "transfer/recv/destination.hpp"
#include "transfer/recv/file_phase.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/store_failure.hpp"
#include "transfer/state/progress_task.hpp"

#include <array>

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

// Offer frames longer than this are decoded on the blocking pool, so that the runtime's thread
// goes on serving the other connections meanwhile.
constexpr std::size_t kDecodeInPlaceBytes = 64 * 1024;
// What a receive keeps beyond its manifest: per file its place in the record and its resume
// point, per top-level item its names and identity.
constexpr std::uint64_t kKeptPerFile = 20;
constexpr std::uint64_t kKeptPerTopLevelItem = 160;

// Declines, and closes once the sender has read it (or the wait is over) with the code that says
// so: "retry" for a busy node, which the sender may ask again later, "failed" for every refusal.
// The caller lets go of the offer's places first: they are not held while the sender goes.
base::Task<base::Result<void>> decline(net::Connection& conn, net::SendStream& send, DeclineReason&& reason,
                                       const TransferTimings& timings) {
  const auto& code = reason.kind == DeclineReason::Kind::busy ? kCloseRetry : kCloseFailed;
  const auto detail = decline_reason_text(reason);
  ReceiverReply reply(Decline{std::move(reason)});
  TARVO_CO_CHECK(co_await write_frame(send, reply));
  (void)co_await await_sender_close(conn, code, detail, timings.sender_close);
  co_return base::Ok{};
}

DeclineReason busy() { return {DeclineReason::Kind::busy, {}}; }

// The offer's checks while it is decoded: the protocol version, then the manifest's.
class OfferCheck final : public OfferVisitor {
 public:
  explicit OfferCheck(BudgetLease& frame) : manifest_([&frame](std::size_t n) { return frame.grow(n); }) {}

  std::optional<DeclineReason> version(std::uint16_t v) override {
    if (v >= kOldestProtocolVersion && v <= kProtocolVersion) return std::nullopt;
    return DeclineReason::other(fmt::format("unsupported protocol version {}", v));
  }
  std::optional<DeclineReason> root_name(std::string_view name) override { return manifest_.root_name(name); }
  std::optional<DeclineReason> file(const FileEntryView& entry) override { return manifest_.file(entry); }
  std::optional<DeclineReason> dir(std::string_view path) override { return manifest_.dir(path); }
  std::optional<DeclineReason> end(const CompactManifest& m) override { return manifest_.end(m); }
  bool reserve(std::size_t bytes) override { return manifest_.reserve(bytes); }
  void expect(std::uint64_t entries) override { manifest_.expect(entries); }

  std::uint32_t top_level_count() const { return manifest_.top_level_count(); }

 private:
  ManifestCheck manifest_;
};

// The sender's first message as far as the node had room for it.
struct ArrivedOffer {
  net::SendStream send;
  net::RecvStream recv;
  std::optional<BudgetLease> place;  // among the open offers
  // Absent when the node had no room to hear it: the sender hears "busy".
  std::optional<FirstSenderMessage> first;
  std::uint32_t top_level_items = 0;
};

// The control stream and its first frame: a place among the open offers once the frame's length
// has come, room for its bytes as they arrive, and its checks as they arrive, which stop at the
// first thing refused however much more was announced.
base::Task<base::Result<ArrivedOffer>> arrival(net::Connection& conn, const net::EndpointId& peer,
                                               ReceiverState& receiver) {
  auto control = co_await conn.accept_bi();
  if (!control.ok()) co_return std::move(control).error().context("accepting control stream");
  ArrivedOffer arrived{std::move(control->first), std::move(control->second), std::nullopt, std::nullopt, 0};
  TARVO_CO_TRY(length, co_await read_frame_length(arrived.recv));
  arrived.place = receiver.try_open_offer(peer);
  if (!arrived.place) co_return arrived;
  auto frame = receiver.offer_bytes(peer);
  OfferCheck check(frame);
  FirstMessageDecoder decoder(length, check);
  auto decode = [&decoder] { return decoder.decode(); };
  while (!arrived.first) {
    // The buffer grows in steps that double with what has come, each within the bounds.
    const std::size_t have = length - decoder.missing();
    const std::size_t step = std::min(decoder.missing(), std::max(kFrameBodyStep, have));
    if (!frame.grow(step)) co_return arrived;
    auto into = decoder.room(step);
    TARVO_CO_CHECK(base::context(co_await arrived.recv.read_exact(into), "reading frame body"));
    decoder.arrived(step);
    std::optional<base::Result<std::optional<FirstSenderMessage>>> decoded;
    if (decoder.undecoded() > kDecodeInPlaceBytes) {
      auto decoding = base::spawn_blocking(decode);
      decoded.emplace(co_await std::move(decoding));
    } else {
      decoded.emplace(decode());
    }
    if (!decoded->ok()) co_return std::move(*decoded).error().context("decoding frame");
    arrived.first = std::move(**decoded);
  }
  arrived.top_level_items = check.top_level_count();
  if (std::holds_alternative<RefusedOffer>(*arrived.first)) co_return arrived;
  // What the frame holds after its message is read and let go, so that the next frame starts
  // where it should.
  std::array<std::uint8_t, 4096> rest;
  while (decoder.missing() > 0) {
    const auto n = std::min(decoder.missing(), rest.size());
    TARVO_CO_CHECK(base::context(co_await arrived.recv.read_exact(std::span(rest).first(n)), "reading frame body"));
    decoder.arrived(n);
  }
  co_return arrived;
}

Event incoming_offer(const std::string& id, const net::EndpointId& peer, const std::string& root_name,
                     std::uint64_t total_bytes, std::uint32_t files, bool accepted,
                     std::optional<DeclineReason> reason) {
  return {Event::IncomingOffer{id, peer.to_string(), root_name, total_bytes, files, accepted, std::move(reason)}};
}

// A completed receive whose sender may not have heard so, offered again by that sender.
bool completed_unheard(const std::shared_ptr<Transfer>& t, const net::EndpointId& peer) {
  return t && t->direction() == Direction::receive && t->peer() == peer && t->completion_unconfirmed.load() &&
         t->status().kind == TransferStatus::Kind::completed;
}

// Tells the returning sender of a completed receive that every file is here: an Accept with every
// file complete, and the DoneAck to its Done. Nothing is received or reported again.
base::Task<base::Result<void>> confirm_completed(net::Connection& conn, net::SendStream& send, net::RecvStream& recv,
                                                 const CompactManifest& manifest, Transfer& transfer,
                                                 const TransferTimings& timings) {
  auto accept = encode_accept(manifest.file_count(), [&](std::uint32_t i) {
    return AcceptEntry{i, manifest.file(i).size, true};
  });
  TARVO_CO_CHECK(co_await write_frame_body(send, std::move(accept)));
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
  auto arriving = base::race(arrival(conn, peer, *state->receiver), base::sleep(state->timings.offer_arrival));
  auto arrived_or_late = co_await std::move(arriving);
  if (arrived_or_late.index() == 1) co_return base::Error("no offer arrived in time");
  TARVO_CO_TRY(arrived, std::move(std::get<0>(arrived_or_late)));
  auto& send = arrived.send;
  auto& recv = arrived.recv;
  if (!arrived.first) {
    arrived.place.reset();
    co_return co_await decline(conn, send, busy(), state->timings);
  }
  if (std::holds_alternative<Done>(*arrived.first)) co_return base::Error("protocol error: Done before Offer");
  if (auto* refused = std::get_if<RefusedOffer>(&*arrived.first)) {
    arrived.place.reset();
    auto reason = std::move(refused->reason);
    arrived.first.reset();
    co_return co_await decline(conn, send, std::move(reason), state->timings);
  }
  CompactOffer offer = std::move(std::get<CompactOffer>(*arrived.first));
  arrived.first.reset();

  if (derive_transfer_id(peer, state->own_id, offer.manifest) != offer.transfer_id) {
    arrived.place.reset();
    co_return co_await decline(conn, send, DeclineReason::other("transfer id does not match the offer"),
                               state->timings);
  }
  // The user accepted this transfer before and every file is here.
  if (auto earlier = registry_find(state->transfers, offer.transfer_id); completed_unheard(earlier, peer)) {
    arrived.place.reset();
    co_return co_await confirm_completed(conn, send, recv, offer.manifest, *earlier, state->timings);
  }
  // The manifest stays in memory for the whole receive: it counts against the node's bound from
  // now on. One that alone is more than a peer may hold is too large, else the node is busy.
  const auto files = offer.manifest.file_count();
  const std::uint64_t kept =
      offer.manifest.memory_bytes() + kKeptPerFile * files + kKeptPerTopLevelItem * arrived.top_level_items;
  auto share = state->receiver->manifest_bytes(peer);
  if (kept > state->receiver->limits().manifest_bytes_per_peer || !share.grow(kept)) {
    arrived.place.reset();
    auto reason = kept > state->receiver->limits().manifest_bytes_per_peer
                      ? DeclineReason{DeclineReason::Kind::too_large, {}}
                      : busy();
    co_return co_await decline(conn, send, std::move(reason), state->timings);
  }
  // The offer's place among the open ones, or among the waiting ones once it waits for the user.
  std::optional<OfferSlot> slot(std::in_place, *state->receiver, std::move(*arrived.place), kept);
  arrived.place.reset();

  if (offer.protocol_version >= kPendingProtocolVersion) {
    ReceiverReply pending(Pending{});
    TARVO_CO_CHECK(co_await write_frame(send, pending));
  }

  const std::string id_text = base::hex_encode(offer.transfer_id);
  const std::string root_name(offer.manifest.root_name());
  const std::uint64_t total_bytes = offer.manifest.total_bytes();
  OfferSummary summary{root_name, offer.offer_text, peer, offer.transfer_id, total_bytes, files};
  auto deciding = base::race(state->offer_handler->decide(peer, std::move(summary), *slot), conn.closed());
  auto decided = co_await std::move(deciding);
  if (decided.index() == 1) co_return base::Ok{};  // the sender left before the answer
  slot.reset();
  auto decision = std::move(std::get<0>(decided));
  if (auto* no = std::get_if<OfferDecision::Decline>(&decision.choice)) {
    auto declined = incoming_offer(id_text, peer, root_name, total_bytes, files, false, no->reason);
    co_await send_event(state->events, std::move(declined));
    share = BudgetLease();
    co_return co_await decline(conn, send, std::move(no->reason), state->timings);
  }
  const fs::path dest = std::get<OfferDecision::Accept>(decision.choice).dest;

  auto entry = registry_get_or_insert(state->transfers, offer.transfer_id, Direction::receive, peer, root_name, dest);
  auto transfer = entry.transfer;
  const auto receive = transfer->receives.fetch_add(1) + 1;
  transfer->total_bytes.store(total_bytes);
  transfer->total_files.store(files);
  transfer->set_dest(dest);

  // Two connections of one transfer into one folder share one context: one handler per file and
  // one record and manifest in memory between them.
  auto ctx = state->receiver->context_for(offer.transfer_id, dest, peer);
  // The newest connection of a transfer is the one its sender is on: an earlier one still here
  // has lost its sender. Its handlers are stopped, and the resume points are taken once they have.
  auto taken_over = ctx->take_over();
  co_await ctx->claims.idle();
  ResumePoints points;
  {
    auto guard = co_await ctx->sidecar_mutex.lock();
    // The destination is made ready and the resume points are found in one blocking job.
    auto preparing = base::spawn_blocking([&]() -> base::Result<ResumePoints> {
      bool fresh = false;
      if (!ctx->dest_dir) {
        ctx->manifest = std::move(offer.manifest);
        ctx->manifest_lease = std::move(share);
        TARVO_TRY(made_new, prepare_destination(*ctx, state->records));
        fresh = made_new;
      }
      return resume_points(*ctx, fresh);
    });
    auto prepared = co_await std::move(preparing);
    if (!prepared.ok()) {
      // Nothing of this context is used again: the manifest's room goes back before the sender
      // is waited for, and a later offer starts afresh.
      ctx->retired = true;
      ctx->manifest_lease = BudgetLease();
      share = BudgetLease();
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
    points = std::move(*prepared);
  }
  // A later connection's copy of the manifest goes: the context has its one.
  offer.manifest = CompactManifest();
  share = BudgetLease();

  transfer->bytes_done.store(points.bytes_done);
  transfer->files_done.store(points.files_done);
  transfer->set_status(TransferStatus::active());

  auto written = co_await write_frame_body(send, std::move(points.accept));
  if (!written.ok()) {
    // The connection broke: the sender dials again.
    close_transfer(conn, kCloseRetry);
    wait_for_sender(transfer, ctx, state->events, state->timings, receive, *state->tasks, written.error());
    co_return std::move(written).error();
  }
  auto accepted = incoming_offer(id_text, peer, root_name, total_bytes, files, true, std::nullopt);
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
