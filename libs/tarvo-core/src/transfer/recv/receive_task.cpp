#include "transfer/recv/receive_task.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/wake_signal.hpp"
#include "tarvo/base/hex.hpp"
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/transfer/state/decline_reason_text.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "tarvo/net/source_network.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/connection_paths.hpp"
#include "transfer/recv/dest_names.hpp"
#include "transfer/recv/destination.hpp"
#include "transfer/recv/file_phase.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/store_failure.hpp"
#include "transfer/state/progress_task.hpp"

#include <array>
#include <atomic>

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

// Work on more of an offer than this (decoding it, hashing it for its id, answering it) runs on
// the blocking pool, so that the runtime's thread goes on serving the other connections meanwhile.
constexpr std::size_t kInPlaceBytes = 64 * 1024;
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

// `work` where it is small, else on the blocking pool.
template <typename F>
base::Task<std::invoke_result_t<F>> run_sized(std::size_t bytes, F work) {
  if (bytes <= kInPlaceBytes) co_return work();
  auto running = base::spawn_blocking(std::move(work));
  co_return co_await std::move(running);
}

// The time an offer has to arrive in. It stands still while the application is asked about the
// sender (the directory may take its time to answer): that wait is this side's, not the sender's.
class ArrivalTime {
 public:
  explicit ArrivalTime(base::Clock::duration limit) : left_(limit.count()) {}

  base::Task<void> over() {
    for (;;) {
      if (asking_.load()) {
        co_await changed_.notified();
        continue;
      }
      const auto left =
          base::Clock::duration(left_.load()) - (base::Clock::now() - counting_since_.load());
      if (left <= base::Clock::duration::zero()) co_return;
      auto waiting = base::race(base::sleep(left), changed_.notified());
      (void)co_await std::move(waiting);
    }
  }
  void stop() {
    left_ -= (base::Clock::now() - counting_since_.load()).count();
    asking_ = true;
    changed_.notify();
  }
  void go_on() {
    counting_since_ = base::Clock::now();
    asking_ = false;
    changed_.notify();
  }

 private:
  std::atomic<base::Clock::rep> left_;
  std::atomic<base::Clock::time_point> counting_since_{base::Clock::now()};
  std::atomic<bool> asking_{false};
  base::WakeSignal changed_;
};

// The offer's checks while it is decoded: the protocol version, then the manifest's.
class OfferCheck final : public OfferVisitor {
 public:
  explicit OfferCheck(BudgetLease& frame) : manifest_([&frame](std::size_t n) { return frame.grow(n); }) {}

  std::optional<DeclineReason> version(std::uint16_t v) override {
    if (v >= kOldestProtocolVersion && v <= kProtocolVersion) return std::nullopt;
    return DeclineReason::other(fmt::format("unsupported protocol version {}", v));
  }
  std::optional<DeclineReason> root_name(std::string_view name) override {
    auto refused = manifest_.root_name(name);
    if (!refused) root_.emplace(name);
    return refused;
  }
  std::optional<DeclineReason> file(const FileEntryView& entry) override { return manifest_.file(entry); }
  std::optional<DeclineReason> dir(std::string_view path) override { return manifest_.dir(path); }
  std::optional<DeclineReason> end(const CompactManifest& m) override { return manifest_.end(m); }
  bool reserve(std::size_t bytes) override { return manifest_.reserve(bytes); }
  void expect(std::uint64_t entries) override { manifest_.expect(entries); }

  std::uint32_t top_level_count() const { return manifest_.top_level_count(); }
  // The root name, once the start of the offer has come and passed.
  const std::optional<std::string>& root() const { return root_; }

 private:
  ManifestCheck manifest_;
  std::optional<std::string> root_;
};

// The sender as the node's bounds count it: trusted or not, and the host and network it sends
// from over a direct path. A relayed connection has neither: the relay is not its source.
BudgetHolder sender_holder(const net::Connection& conn, const net::EndpointId& peer,
                           const net::TrustedPeers* trusted) {
  BudgetHolder who(peer);
  who.trusted = trusted && trusted->contains(peer);
  std::optional<boost::asio::ip::address> from;
  for (const auto& path : conn.paths()) {
    const auto* ip = std::get_if<net::IpAddr>(&path.remote);
    if (!ip || !(path.selected || (path.validated && !from))) continue;
    from = ip->address();
    if (path.selected) break;
  }
  if (from && from->is_v6() && from->to_v6().is_v4_mapped())
    from = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, from->to_v6());
  if (from) {
    who.host = *from;
    who.network = net::source_network(*from);
  }
  return who;
}

// From now on the sender counts among the trusted, with what its offer holds so far.
void count_as_trusted(BudgetHolder& who, BudgetLease& place, BudgetLease& frame) {
  who.trusted = true;
  (void)place.move_to(who);
  (void)frame.move_to(who);
}

// The sender's first message as far as the node heard it.
struct ArrivedOffer {
  net::SendStream send;
  net::RecvStream recv;
  BudgetHolder who;
  std::optional<BudgetLease> place;  // among the open offers
  BudgetLease frame;  // the offer's bytes and its check, until its manifest is counted
  std::optional<FirstSenderMessage> first;
  // Why the offer was not heard out: no room for it, too large for its sender, or a sender that
  // the application refuses. Then `id` and `root_name` are what had come of it.
  std::optional<DeclineReason> unheard;
  TransferId id{};
  std::string root_name;
  std::uint32_t top_level_items = 0;
};

// The control stream and its first frame: a place among the open offers once the frame's length
// has come, room for its bytes as they arrive, and its checks as they arrive, which stop at the
// first thing refused however much more was announced. A sender that is not trusted is asked about
// once the start of its offer is here: one that the application refuses is read no further, and
// one that it has come to trust (the directory vouched for it) counts among the trusted.
base::Task<base::Result<ArrivedOffer>> arrival(net::Connection& conn, const net::EndpointId& peer,
                                               ProtocolState& state, ArrivalTime& time) {
  auto control = co_await conn.accept_bi();
  if (!control.ok()) co_return std::move(control).error().context("accepting control stream");
  ArrivedOffer arrived;
  arrived.send = std::move(control->first);
  arrived.recv = std::move(control->second);
  TARVO_CO_TRY(length, co_await read_frame_length(arrived.recv, kMaxFrameBody));
  auto& receiver = *state.receiver;
  arrived.who = sender_holder(conn, peer, state.trusted.get());
  arrived.place = receiver.try_open_offer(arrived.who);
  if (!arrived.place) {
    arrived.unheard = busy();
    co_return arrived;
  }
  arrived.frame = receiver.offer_bytes(arrived.who);
  auto& frame = arrived.frame;
  OfferCheck check(frame);
  FirstMessageDecoder decoder(length, check);
  bool asked = arrived.who.trusted;
  while (!arrived.first) {
    // The buffer grows in steps that double with what has come, each within the bounds.
    const std::size_t have = length - decoder.missing();
    const std::size_t step = std::min(decoder.missing(), std::max(kFrameBodyStep, have));
    if (!frame.grow(step)) {
      const bool beyond = frame.held() + step > receiver.most_offer_bytes(arrived.who);
      arrived.unheard = beyond ? DeclineReason{DeclineReason::Kind::too_large, {}} : busy();
      co_return arrived;
    }
    auto into = decoder.room(step);
    TARVO_CO_CHECK(base::context(co_await arrived.recv.read_exact(into), "reading frame body"));
    decoder.arrived(step);
    auto decoding = run_sized(decoder.undecoded(), [&decoder] { return decoder.decode(); });
    auto decoded = co_await std::move(decoding);
    if (!decoded.ok()) co_return std::move(decoded).error().context("decoding frame");
    arrived.first = std::move(*decoded);
    if (asked || !check.root()) continue;
    asked = true;
    time.stop();
    auto asking = base::race(state.offer_handler->admits(peer), conn.closed());
    auto answer = co_await std::move(asking);
    time.go_on();
    if (answer.index() == 1) co_return base::Error("the sender left before its offer arrived");
    if (!std::get<0>(answer)) {
      arrived.unheard = DeclineReason{DeclineReason::Kind::not_authorized, {}};
      arrived.id = decoder.transfer_id().value_or(TransferId{});
      arrived.root_name = *check.root();
      co_return arrived;
    }
    if (state.trusted && state.trusted->contains(peer))
      count_as_trusted(arrived.who, *arrived.place, frame);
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
// file complete, and the DoneAck to its Done. Nothing is received or reported again. The offer
// keeps its place among the open ones until its Done, which has the offer's time to come; the
// manifest goes once the Accept is made.
base::Task<base::Result<void>> confirm_completed(net::Connection& conn, net::SendStream& send,
                                                 net::RecvStream& recv, CompactManifest manifest,
                                                 BudgetLease frame, BudgetLease place,
                                                 Transfer& transfer,
                                                 const TransferTimings& timings) {
  auto encoding = run_sized(manifest.memory_bytes(), [&manifest] {
    return encode_accept(manifest.file_count(), [&](std::uint32_t i) {
      return AcceptEntry{i, manifest.file(i).size, true};
    });
  });
  auto accept = co_await std::move(encoding);
  manifest = CompactManifest();
  frame = BudgetLease();
  TARVO_CO_CHECK(co_await write_frame_body(send, std::move(accept)));
  auto reading = base::race(read_done(recv), base::sleep(timings.offer_arrival));
  auto done_or_late = co_await std::move(reading);
  if (done_or_late.index() == 1) co_return base::Error("no Done arrived in time");
  TARVO_CO_TRY(done, std::move(std::get<0>(done_or_late)));
  if (!done) co_return base::Error("protocol error on control stream");
  place = BudgetLease();
  ReceiverReply ack(DoneAck{true, {}});
  TARVO_CO_CHECK(co_await write_frame(send, ack));
  auto closing = await_sender_close(conn, kCloseDone, {}, timings.sender_close);
  if (co_await std::move(closing) == kCloseDone.code) transfer.completion_unconfirmed = false;
  co_return base::Ok{};
}

base::Task<base::Result<void>> receive_offer(net::Connection& conn, net::EndpointId peer,
                                             std::shared_ptr<ProtocolState> state) {
  // A peer that connects and says nothing is not waited for: the offer has a time to arrive in.
  ArrivalTime time(state->timings.offer_arrival);
  auto arriving = base::race(arrival(conn, peer, *state, time), time.over());
  auto arrived_or_late = co_await std::move(arriving);
  if (arrived_or_late.index() == 1) co_return base::Error("no offer arrived in time");
  TARVO_CO_TRY(arrived, std::move(std::get<0>(arrived_or_late)));
  auto& send = arrived.send;
  auto& recv = arrived.recv;
  // A declined offer lets go of its places and its bytes before the sender is waited for.
  auto let_go = [&arrived] {
    arrived.place.reset();
    arrived.frame = BudgetLease();
    arrived.first.reset();
  };
  if (arrived.unheard) {
    auto reason = std::move(*arrived.unheard);
    if (reason.kind != DeclineReason::Kind::not_authorized) {
      let_go();
      co_return co_await decline(conn, send, std::move(reason), state->timings);
    }
    // The application refused the sender by its id alone: said as for any offer it declines,
    // with what had come of the offer (its size only when it had come whole).
    const CompactOffer* whole =
        arrived.first ? std::get_if<CompactOffer>(&*arrived.first) : nullptr;
    auto refused = incoming_offer(base::hex_encode(arrived.id), peer, arrived.root_name,
                                  whole ? whole->manifest.total_bytes() : 0,
                                  whole ? whole->manifest.file_count() : 0, false, reason);
    let_go();
    co_await send_event(state->events, std::move(refused));
    co_return co_await decline(conn, send, std::move(reason), state->timings);
  }
  if (std::holds_alternative<Done>(*arrived.first)) co_return base::Error("protocol error: Done before Offer");
  if (auto* refused = std::get_if<RefusedOffer>(&*arrived.first)) {
    auto reason = std::move(refused->reason);
    let_go();
    co_return co_await decline(conn, send, std::move(reason), state->timings);
  }
  CompactOffer offer = std::move(std::get<CompactOffer>(*arrived.first));
  arrived.first.reset();

  auto deriving = run_sized(offer.manifest.memory_bytes(), [&] {
    return derive_transfer_id(peer, state->own_id, offer.manifest);
  });
  if (co_await std::move(deriving) != offer.transfer_id) {
    offer.manifest = CompactManifest();
    let_go();
    co_return co_await decline(conn, send, DeclineReason::other("transfer id does not match the offer"),
                               state->timings);
  }
  // The user accepted this transfer before and every file is here.
  if (auto earlier = registry_find(state->transfers, offer.transfer_id); completed_unheard(earlier, peer)) {
    auto confirming =
        confirm_completed(conn, send, recv, std::move(offer.manifest), std::move(arrived.frame),
                          std::move(*arrived.place), *earlier, state->timings);
    co_return co_await std::move(confirming);
  }
  // The manifest stays in memory for the whole receive: it counts against the node's bound from
  // now on. One that alone is more than its sender may hold is too large, else the node is busy.
  const auto files = offer.manifest.file_count();
  const std::uint64_t kept =
      offer.manifest.memory_bytes() + kKeptPerFile * files + kKeptPerTopLevelItem * arrived.top_level_items;
  auto share = state->receiver->manifest_bytes(arrived.who);
  const bool too_large = kept > state->receiver->most_manifest_bytes(arrived.who);
  if (too_large || !share.grow(kept)) {
    offer.manifest = CompactManifest();
    let_go();
    auto reason = too_large ? DeclineReason{DeclineReason::Kind::too_large, {}} : busy();
    co_return co_await decline(conn, send, std::move(reason), state->timings);
  }
  // The offer's place among the open ones with its manifest's share, or among the waiting ones
  // once it waits for the user.
  std::optional<OfferSlot> slot(std::in_place, *state->receiver, std::move(*arrived.place),
                                std::move(share), state->trusted);
  arrived.place.reset();
  arrived.frame = BudgetLease();  // the manifest's share counts it now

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
  share = slot->take_manifest_share();
  slot.reset();
  auto decision = std::move(std::get<0>(decided));
  if (auto* no = std::get_if<OfferDecision::Decline>(&decision.choice)) {
    auto declined = incoming_offer(id_text, peer, root_name, total_bytes, files, false, no->reason);
    co_await send_event(state->events, std::move(declined));
    offer.manifest = CompactManifest();
    share = BudgetLease();
    co_return co_await decline(conn, send, std::move(no->reason), state->timings);
  }
  // An offer that waited for its answer counts among the manifests again.
  if (share.held() < kept) {
    BudgetHolder now = arrived.who;
    now.trusted = state->trusted && state->trusted->contains(peer);
    share = state->receiver->manifest_bytes(now);
    if (!share.grow(kept)) {
      offer.manifest = CompactManifest();
      co_return co_await decline(conn, send, busy(), state->timings);
    }
  }
  const fs::path dest = std::get<OfferDecision::Accept>(decision.choice).dest;
  // Only the destination knows whether two of the offer's names are one entry there. A folder
  // that cannot be made or tried is the preparation's to report.
  auto screening = base::spawn_blocking([&] { return screen_destination(dest, offer.manifest); });
  auto screened = co_await std::move(screening);
  if (screened.ok() && screened->clash) {
    auto declined = incoming_offer(id_text, peer, root_name, total_bytes, files, false, screened->clash);
    co_await send_event(state->events, std::move(declined));
    share = BudgetLease();
    co_return co_await decline(conn, send, std::move(*screened->clash), state->timings);
  }
  const bool names_fold = screened.ok() && screened->folds;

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
        ctx->names_fold = names_fold;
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
      // The folder or the resume record cannot be written: no new attempt mends that. A sender
      // that offers again after it hears it as a decline, and this side says it again.
      auto failed = TransferStatus::failed(store_failure_reason(dest, prepared.error()));
      const auto detail = store_failure_detail(prepared.error());
      const bool repeated = repeats_replaced_outcome(*transfer, failed);
      auto concluding = conclude_transfer(*transfer, std::move(failed), state->events);
      (void)co_await std::move(concluding);
      if (!repeated) {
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
