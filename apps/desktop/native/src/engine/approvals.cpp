#include "engine/approvals.hpp"

#include "tarvo/desktop/engine/snapshot.hpp"

#include <algorithm>

namespace tarvo::desktop {

std::uint64_t add_pending(Engine& engine, PendingOffer offer) {
  offer.serial = ++engine.next_offer_serial;
  const auto serial = offer.serial;
  engine.approvals.with([&](std::vector<PendingOffer>& list) {
    // The removed records' answers are dropped unanswered: their waits decline.
    std::erase_if(list, [&](const PendingOffer& p) { return p.id == offer.id; });
    list.push_back(std::move(offer));
  });
  return serial;
}

void dismiss_pending(Engine& engine, std::uint64_t serial) {
  engine.approvals.with([&](std::vector<PendingOffer>& list) {
    std::erase_if(list, [&](const PendingOffer& p) { return p.serial == serial; });
  });
  emit_state(engine);
}

namespace {

bool trusted_in(const KnownDevices& known, const PendingOffer& offer) {
  auto it = known.find(offer.sender_device_id);
  return it != known.end() && !it->second.own && it->second.user_id == offer.peer_user_id;
}

}  // namespace

bool sender_still_trusted(const Engine& engine, const PendingOffer& offer) {
  return engine.directory.read([&](const DirectoryState& d) { return trusted_in(d.known_devices, offer); });
}

void withdraw_untrusted_offers(Engine& engine) {
  // Dropped after the locks are released: dropping an answer ends its wait.
  std::vector<PendingOffer> withdrawn;
  engine.directory.read([&](const DirectoryState& d) {
    engine.approvals.with([&](std::vector<PendingOffer>& list) {
      auto kept = std::stable_partition(list.begin(), list.end(),
                                        [&](const PendingOffer& p) { return trusted_in(d.known_devices, p); });
      withdrawn.insert(withdrawn.end(), std::make_move_iterator(kept), std::make_move_iterator(list.end()));
      list.erase(kept, list.end());
    });
  });
}

bool Engine::approve_offer(std::string_view id, bool accept) {
  auto taken = approvals.with([&](std::vector<PendingOffer>& list) -> std::optional<PendingOffer> {
    auto it = std::find_if(list.begin(), list.end(), [&](const PendingOffer& p) { return p.id == id; });
    if (it == list.end()) return std::nullopt;
    PendingOffer offer = std::move(*it);
    list.erase(it);
    return offer;
  });
  if (!taken) return false;
  // A sender blocked or removed since the offer came is neither let in nor trusted from now on;
  // the dropped answer declines the wait.
  if (accept && !sender_still_trusted(*this, *taken)) {
    taken.reset();
    emit_state(*this);
    return false;
  }
  // The wait may be gone already (its sender left); the answer is then lost, which is fine.
  taken->answer.send(accept);
  if (accept) {
    bool added = settings.write([&](Settings& s) { return s.auto_accept.insert(taken->peer_user_id).second; });
    if (added) save_settings(*this);
  }
  emit_state(*this);
  return true;
}

void Engine::set_auto_accept(std::string_view user_id, bool enabled) {
  settings.write([&](Settings& s) {
    if (enabled)
      s.auto_accept.insert(std::string(user_id));
    else
      s.auto_accept.erase(std::string(user_id));
  });
  save_settings(*this);
  emit_state(*this);
}

}  // namespace tarvo::desktop
