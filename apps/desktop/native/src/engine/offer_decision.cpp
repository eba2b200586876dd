#include "engine/offer_decision.hpp"

#include "engine/approvals.hpp"
#include "engine/size_text.hpp"
#include "tarvo/core/util/transfer_id.hpp"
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
  bool signed_in = engine->settings.read([](const Settings& s) { return s.token.has_value(); });
  if (!signed_in) co_return std::nullopt;
  bool recently_refused = engine->directory.read([&](const DirectoryState& d) {
    auto it = d.resolve_attempts.find(device_id);
    return it != d.resolve_attempts.end() && now - it->second < engine->timings.resolve_retry;
  });
  if (recently_refused) co_return std::nullopt;

  const auto session = engine->session();
  auto resolving = engine->client->resolve_device(device_id);
  auto resolved = co_await std::move(resolving);
  const bool admitted = resolved && (resolved->relation == "contact" || resolved->relation == "own");
  auto owner = engine->directory.write([&](DirectoryState& d) -> std::optional<DeviceOwner> {
    if (admitted) {
      // An answer that arrives after a sign-out belongs to no account.
      if (engine->session() != session) return std::nullopt;
      bool own = resolved->relation == "own";
      d.known_devices[device_id] =
          KnownDevice{resolved->user.id, resolved->user.name, resolved->device.name, own};
      return DeviceOwner{resolved->user.id, own};
    }
    d.resolve_attempts[device_id] = base::Clock::now();
    return std::nullopt;
  });
  co_return owner;
}

// Withdraws a pending record on every way out of its wait: answered, dropped or unwound.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<Engine> engine, std::uint64_t serial) : engine_(std::move(engine)), serial_(serial) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() { dismiss_pending(*engine_, serial_); }

 private:
  std::shared_ptr<Engine> engine_;
  std::uint64_t serial_;
};

}  // namespace

base::Task<OfferDecision> handle_incoming_offer(std::shared_ptr<Engine> engine, net::EndpointId peer,
                                                core::OfferSummary summary, core::OfferWaiting& waiting) {
  const auto device_id = peer.to_string();
  const auto transfer_id = core::transfer_id_hex(summary.transfer_id);

  // Who sends: a known device, or one the directory vouches for.
  auto owner = known_device_owner(*engine, device_id);
  if (!owner) {
    auto resolving = resolve_sender(engine, device_id);
    owner = co_await std::move(resolving);
    if (!owner) co_return decline(DeclineReason::Kind::not_authorized);
  }

  // The account's limits, when the account is known. The offered transfer's own record (a
  // resume whose old connection has not yet timed out) does not count against it.
  const auto node = engine->node();
  auto transfers = node ? core::registry_list(node->state()->transfers) : std::vector<core::TransferSnapshot>{};
  auto limited = engine->directory.read([&](const DirectoryState& d) -> std::optional<DeclineReason::Kind> {
    if (!d.me) return std::nullopt;
    const auto& limits = d.me->limits;
    if (limits.max_transfer_bytes != 0 && summary.total_bytes > limits.max_transfer_bytes)
      return DeclineReason::Kind::too_large;
    if (!node || limits.max_concurrent_transfers == 0) return std::nullopt;
    std::uint64_t running = 0;
    for (const auto& t : transfers) {
      using Kind = core::TransferStatus::Kind;
      if (t.id != transfer_id && (t.status.kind == Kind::connecting || t.status.kind == Kind::active)) ++running;
    }
    if (running >= limits.max_concurrent_transfers) return DeclineReason::Kind::busy;
    return std::nullopt;
  });
  if (limited) co_return decline(*limited);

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
  auto label = peer_label(*engine, summary.peer.to_string());
  const auto serial =
      add_pending(*engine, PendingOffer{transfer_id, owner->user_id, device_id, label.label, label.device_name,
                                        summary.root_name, summary.total_bytes, summary.total_files,
                                        std::move(answer_tx), 0});
  PendingGuard withdraw(engine, serial);
  emit_state(*engine);
  notify(*engine, "Incoming files",
         fmt::format("{} wants to send you {} ({})", label.label, summary.root_name, size_text(summary.total_bytes)));
  (void)engine->app->open_drop_window("contact:" + owner->user_id, label.label, true);

  auto answering = answer_rx.wait();
  auto answer = co_await std::move(answering);
  // The sender may have been blocked or removed while the user thought it over.
  if (known_device_owner(*engine, device_id) != owner) co_return decline(DeclineReason::Kind::not_authorized);
  if (answer && *answer) co_return OfferDecision::accept(place.folder);
  co_return decline(DeclineReason::Kind::declined);
}

}  // namespace tarvo::desktop
