#include "engine/offer_decision.hpp"

#include "engine/size_text.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "tarvo/desktop/engine/approvals.hpp"
#include "tarvo/desktop/engine/lookups.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

#include <fmt/format.h>

namespace tarvo::desktop {

namespace {

using core::DeclineReason;
using core::OfferDecision;

OfferDecision decline(DeclineReason::Kind kind) { return OfferDecision::decline({kind, {}}); }

// Who owns a sender that the engine does not know yet, as the directory says; none for anyone
// but an own device or an accepted contact's, and for a sender refused within the retry time.
base::Task<std::optional<DeviceOwner>> resolve_sender(std::shared_ptr<Engine> engine, std::string device_id) {
  const auto now = base::Clock::now();
  if (!engine->settings.signed_in()) co_return std::nullopt;
  if (engine->account.recently_refused(device_id, now, engine->timings.resolve_retry))
    co_return std::nullopt;

  const auto session = engine->account.session();
  auto resolving = engine->client->resolve_device(device_id);
  auto resolved = co_await std::move(resolving);
  const bool admitted = resolved && (resolved->relation == "contact" || resolved->relation == "own");
  if (!admitted) {
    engine->account.note_refused(device_id, base::Clock::now());
    co_return std::nullopt;
  }
  const bool own = resolved->relation == "own";
  // An answer that arrives after a sign-out belongs to no account.
  KnownDevice device{resolved->user.id, resolved->user.name, resolved->device.name, own};
  if (!engine->account.learn_device(session, device_id, std::move(device))) co_return std::nullopt;
  co_return DeviceOwner{resolved->user.id, own};
}

// The decline the account's limits call for, if any; `transfers` are the node's, none before it
// runs.
std::optional<DeclineReason::Kind> over_limits(const core::Limits& limits,
                                               std::uint64_t total_bytes,
                                               const std::vector<core::TransferSnapshot>* transfers,
                                               std::string_view transfer_id) {
  if (limits.max_transfer_bytes != 0 && total_bytes > limits.max_transfer_bytes)
    return DeclineReason::Kind::too_large;
  if (!transfers || limits.max_concurrent_transfers == 0) return std::nullopt;
  std::uint64_t running = 0;
  for (const auto& t : *transfers) {
    using Kind = core::TransferStatus::Kind;
    if (t.id != transfer_id && (t.status.kind == Kind::connecting || t.status.kind == Kind::active))
      ++running;
  }
  if (running >= limits.max_concurrent_transfers) return DeclineReason::Kind::busy;
  return std::nullopt;
}

// Withdraws a pending record on every way out of its wait: answered, dropped or unwound.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<Engine> engine, std::uint64_t serial) : engine_(std::move(engine)), serial_(serial) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    engine_->approvals.withdraw(serial_);
    emit_state(*engine_);
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::uint64_t serial_;
};

}  // namespace

base::Task<std::optional<DeviceOwner>> sender_owner(std::shared_ptr<Engine> engine,
                                                    std::string device_id) {
  if (auto known = engine->account.device_owner(device_id)) co_return known;
  auto resolving = resolve_sender(std::move(engine), std::move(device_id));
  co_return co_await std::move(resolving);
}

base::Task<OfferDecision> handle_incoming_offer(std::shared_ptr<Engine> engine, net::EndpointId peer,
                                                core::OfferSummary summary, core::OfferWaiting& waiting) {
  const auto device_id = peer.to_string();
  const auto transfer_id = core::transfer_id_hex(summary.transfer_id);

  // Who sends: a known device, or one the directory vouches for.
  auto owning = sender_owner(engine, device_id);
  auto owner = co_await std::move(owning);
  if (!owner) co_return decline(DeclineReason::Kind::not_authorized);

  // The account's limits, when the account is known. The offered transfer's own record (a
  // resume whose old connection has not yet timed out) does not count against it.
  const auto node = engine->node();
  auto transfers = node ? core::registry_list(node->state()->transfers) : std::vector<core::TransferSnapshot>{};
  if (auto limits = engine->account.limits())
    if (auto limited =
            over_limits(*limits, summary.total_bytes, node ? &transfers : nullptr, transfer_id))
      co_return decline(*limited);

  // Where the files go, and whether the user must agree first.
  struct Placement {
    std::filesystem::path folder;
    bool ask = false;
  };
  auto place = engine->settings.read([&](const Settings& s) {
    const auto receive_folder = effective_download_dir(s, engine->downloads_dir);
    if (owner->own) return Placement{receive_folder, false};
    auto folder = s.contact_folders.find(owner->user_id);
    return Placement{folder != s.contact_folders.end() ? std::filesystem::path(folder->second) : receive_folder,
                     !s.auto_accept.contains(owner->user_id)};
  });
  if (!place.ask) co_return OfferDecision::accept(place.folder);
  if (!waiting.wait_for_answer()) co_return decline(DeclineReason::Kind::busy);

  // Ask the user, and wait as long as the sender stays.
  auto [answer_tx, answer_rx] = base::make_oneshot<bool>();
  auto label = engine->account.peer_label(summary.peer.to_string());
  const auto serial = engine->approvals.add(
      PendingOffer{transfer_id, owner->user_id, device_id, label.label, label.device_name,
                   summary.root_name, summary.total_bytes, summary.total_files, 0},
      std::move(answer_tx));
  PendingGuard withdraw(engine, serial);
  emit_state(*engine);
  notify(*engine, "Incoming files",
         fmt::format("{} wants to send you {} ({})", label.label, summary.root_name, size_text(summary.total_bytes)));
  (void)engine->app->open_drop_window("contact:" + owner->user_id, label.label, true);

  auto answering = answer_rx.wait();
  auto answer = co_await std::move(answering);
  // The sender may have been blocked or removed while the user thought it over.
  if (engine->account.device_owner(device_id) != owner)
    co_return decline(DeclineReason::Kind::not_authorized);
  if (answer && *answer) co_return OfferDecision::accept(place.folder);
  co_return decline(DeclineReason::Kind::declined);
}

}  // namespace tarvo::desktop
