#include "transfer/recv/receive_task.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/hex.hpp"
#include "transfer/connection_paths.hpp"
#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/file_phase.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/state/progress_task.hpp"
#include "util/transfer_id.hpp"

#include <fstream>
#include <sstream>

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

base::Task<base::Result<void>> decline(net::SendStream& send, DeclineReason&& reason) {
  ReceiverReply reply(Decline{std::move(reason)});
  co_return co_await write_frame(send, reply);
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

std::optional<Sidecar> load_sidecar(const fs::path& path, std::uint32_t total_files) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto s = read_sidecar(text.str());
  // A record for another manifest under this name is no resume record for this one.
  if (!s.ok() || s->total_files != total_files) return std::nullopt;
  return std::move(*s);
}

// The resume point of file i: its full size when recorded complete and still whole on disk,
// else the length of what is there (0 when that is longer than the file).
AcceptEntry resume_point(std::uint32_t i, const FileEntry& f, const fs::path& local, bool recorded) {
  std::error_code ec;
  auto st = fs::status(local, ec);
  std::uint64_t length = 0;
  if (!ec && fs::is_regular_file(st)) {
    auto n = fs::file_size(local, ec);
    if (!ec) length = n;
  }
  if (recorded && length == f.size) return {i, f.size, true};
  return {i, length <= f.size ? length : 0, false};
}

Event incoming_offer(const Offer& offer, const net::EndpointId& peer, bool accepted,
                     std::optional<DeclineReason> reason) {
  return {Event::IncomingOffer{base::hex_encode(offer.transfer_id), peer.to_string(),
                               offer.manifest.root_name, offer.manifest.total_bytes,
                               static_cast<std::uint32_t>(offer.manifest.files.size()), accepted,
                               std::move(reason)}};
}

}  // namespace

base::Task<base::Result<void>> receive_transfer(net::Connection conn, net::EndpointId peer,
                                                std::shared_ptr<ProtocolState> state) {
  auto control = co_await conn.accept_bi();
  if (!control.ok()) co_return std::move(control).error().context("accepting control stream");
  auto& [send, recv] = *control;

  TARVO_CO_TRY(first, co_await read_frame<SenderMessage>(recv));
  auto* offer_ptr = std::get_if<Offer>(&first);
  if (!offer_ptr) co_return base::Error("protocol error: Done before Offer");
  Offer offer = std::move(*offer_ptr);

  if (offer.protocol_version < kOldestProtocolVersion || offer.protocol_version > kProtocolVersion) {
    auto reason = DeclineReason::other(fmt::format("unsupported protocol version {}", offer.protocol_version));
    co_return co_await decline(send, std::move(reason));
  }
  if (auto problem = offer_problem(offer, peer, state->own_id)) {
    auto reason = DeclineReason::other(*problem);
    co_return co_await decline(send, std::move(reason));
  }
  if (offer.protocol_version >= kPendingProtocolVersion) {
    ReceiverReply pending(Pending{});
    TARVO_CO_CHECK(co_await write_frame(send, pending));
  }

  const auto files = static_cast<std::uint32_t>(offer.manifest.files.size());
  OfferSummary summary{offer.manifest.root_name, offer.offer_text, peer, offer.transfer_id,
                       offer.manifest.total_bytes, files};
  auto deciding = base::race(state->offer_handler->decide(peer, std::move(summary)), conn.closed());
  auto decided = co_await std::move(deciding);
  if (decided.index() == 1) co_return base::Ok{};  // the sender left before the answer
  auto decision = std::move(std::get<0>(decided));
  if (auto* no = std::get_if<OfferDecision::Decline>(&decision.choice)) {
    auto declined = incoming_offer(offer, peer, false, no->reason);
    co_await send_event(state->events, std::move(declined));
    co_return co_await decline(send, std::move(no->reason));
  }
  const fs::path dest = std::get<OfferDecision::Accept>(decision.choice).dest;

  auto entry = registry_get_or_insert(state->transfers, offer.transfer_id, Direction::receive, peer,
                                      offer.manifest.root_name, dest);
  auto transfer = entry.transfer;
  const auto receive = transfer->receives.fetch_add(1) + 1;
  transfer->total_bytes.store(offer.manifest.total_bytes);
  transfer->total_files.store(files);
  transfer->set_dest(dest);

  // From here on a failure ends the transfer: no record stays waiting with no task behind it.
  auto fail = [&](base::Error e) -> base::Task<base::Result<void>> {
    transfer->set_status(TransferStatus::failed(e.message()));
    co_await report_failed(state->events, *transfer);
    co_return std::move(e);
  };

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) {
    auto why = base::Error(ec.message()).context(fmt::format("creating {}", dest.string()));
    co_return co_await fail(std::move(why));
  }

  auto ctx = std::make_shared<ReceiveContext>();
  ctx->dest = dest;
  ctx->sidecar_path = sidecar_path_for(dest, offer.transfer_id);
  ctx->manifest = offer.manifest;
  if (auto existing = load_sidecar(ctx->sidecar_path, files)) {
    ctx->sidecar = std::move(*existing);
  } else {
    ctx->sidecar = {choose_local_names(dest, offer.manifest), {}, files};
  }
  // Local names come from this device or from the sidecar it wrote; still, nothing may land
  // outside the destination.
  for (const auto& f : offer.manifest.files)
    if (!path_is_inside(dest, resolve_dest_path(dest, ctx->sidecar.rename, f.path))) {
      auto why = base::Error::msg("unsafe path in manifest: {}", f.path);
      auto reason = DeclineReason::other(why.message());
      (void)co_await decline(send, std::move(reason));
      co_return co_await fail(std::move(why));
    }

  std::vector<AcceptEntry> entries;
  {
    auto guard = co_await ctx->sidecar_mutex.lock();
    if (auto stored = store_sidecar(ctx->sidecar_path, ctx->sidecar); !stored.ok()) {
      guard.unlock();
      co_return co_await fail(std::move(stored).error());
    }
    for (const auto& d : offer.manifest.dirs) fs::create_directories(resolve_dest_path(dest, ctx->sidecar.rename, d), ec);
    IndexSet still_whole;
    entries.reserve(files);
    for (std::uint32_t i = 0; i < files; ++i) {
      const auto& f = offer.manifest.files[i];
      auto point = resume_point(i, f, resolve_dest_path(dest, ctx->sidecar.rename, f.path),
                                ctx->sidecar.complete.contains(i));
      if (point.complete) still_whole.insert(i);
      entries.push_back(point);
    }
    ctx->sidecar.complete = std::move(still_whole);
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
  if (!written.ok()) co_return co_await fail(std::move(written).error());
  auto accepted = incoming_offer(offer, peer, true, std::nullopt);
  co_await send_event(state->events, std::move(accepted));
  if (entry.is_new) spawn_progress_task(*state->tasks, transfer, state->events);
  watch_connection_paths(*state->tasks, transfer, conn);

  co_return co_await run_file_phase(conn, std::move(send), std::move(recv), transfer, ctx,
                                    state->events, state->timings, receive);
}

}  // namespace tarvo::core
