/*
 * Holds offers waiting for the user, each paired with a one-shot sender that answers its wait, and
 * checks senders against the account mirror. Records are taken by transfer id when answered and
 * withdrawn by serial, so an old withdrawal does not remove a newer record for the same transfer.
 * Approval first takes the record out, then re-checks trust, answers, and on acceptance adds the
 * peer user to auto_accept and saves the settings.
 */
#include "tarvo/desktop/engine/approvals.hpp"

#include "tarvo/desktop/engine/engine.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

#include <algorithm>

namespace tarvo::desktop {

std::uint64_t Approvals::add(PendingOffer offer, base::OneShotSender<bool> answer) {
  // Serials increase with each add, so a serial tells a re-added offer apart from the one it
  // replaced, which a transfer id cannot.
  offer.serial = ++next_serial_;
  const auto serial = offer.serial;
  waiting_.with([&](std::vector<WaitingOffer>& list) {
    // The removed records' answers are dropped unanswered: their waits decline.
    std::erase_if(list, [&](const WaitingOffer& w) { return w.offer.id == offer.id; });
    list.push_back({std::move(offer), std::move(answer)});
  });
  return serial;
}

std::optional<WaitingOffer> Approvals::take(std::string_view id) {
  return waiting_.with([&](std::vector<WaitingOffer>& list) -> std::optional<WaitingOffer> {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const WaitingOffer& w) { return w.offer.id == id; });
    if (it == list.end()) return std::nullopt;
    WaitingOffer taken = std::move(*it);
    list.erase(it);
    return taken;
  });
}

void Approvals::withdraw(std::uint64_t serial) {
  waiting_.with([&](std::vector<WaitingOffer>& list) {
    std::erase_if(list, [&](const WaitingOffer& w) { return w.offer.serial == serial; });
  });
}

std::vector<WaitingOffer> Approvals::withdraw_if(
    const std::function<bool(const PendingOffer&)>& drop) {
  return waiting_.with([&](std::vector<WaitingOffer>& list) {
    // stable_partition keeps the remaining offers in order and moves the dropped ones to the tail.
    // The tail is moved out and returned, so their answers are dropped by the caller rather than
    // inside this lock.
    auto gone = std::stable_partition(list.begin(), list.end(),
                                      [&](const WaitingOffer& w) { return !drop(w.offer); });
    std::vector<WaitingOffer> withdrawn(std::make_move_iterator(gone),
                                        std::make_move_iterator(list.end()));
    list.erase(gone, list.end());
    return withdrawn;
  });
}

// Copies only the offers; the answers stay in the list.
std::vector<PendingOffer> Approvals::list() const {
  return waiting_.with([](const std::vector<WaitingOffer>& list) {
    std::vector<PendingOffer> out;
    out.reserve(list.size());
    for (const auto& w : list) out.push_back(w.offer);
    return out;
  });
}

namespace {

// Trusted means the sending device is still known, belongs to a contact rather than the own
// account, and that contact is the user the offer named. An offer from one's own device is
// therefore never trusted here.
bool trusted_in(const KnownDevices& known, const PendingOffer& offer) {
  auto it = known.find(offer.sender_device_id);
  return it != known.end() && !it->second.own && it->second.user_id == offer.peer_user_id;
}

}  // namespace

bool sender_still_trusted(const Engine& engine, const PendingOffer& offer) {
  return engine.account.read(
      [&](const DirectoryState& d) { return trusted_in(d.known_devices, offer); });
}

void withdraw_untrusted_offers(Engine& engine) {
  // Dropped after the locks are released: dropping an answer ends its wait.
  auto withdrawn = engine.account.read([&](const DirectoryState& d) {
    // The account read stays held while the approvals list is filtered, so every offer is judged
    // against the same known devices.
    return engine.approvals.withdraw_if(
        [&](const PendingOffer& p) { return !trusted_in(d.known_devices, p); });
  });
}

bool Engine::approve_offer(std::string_view id, bool accept) {
  auto taken = approvals.take(id);
  if (!taken) return false;
  // A sender blocked or removed since the offer came is neither let in nor trusted from now on;
  // the dropped answer declines the wait.
  if (accept && !sender_still_trusted(*this, taken->offer)) {
    // Dropping the record drops its answer unsent.
    taken.reset();
    emit_state(*this);
    return false;
  }
  // The wait may be gone already (its sender left); the answer is then lost, which is fine.
  taken->answer.send(accept);
  // Only a newly added user triggers a save; a user who is already auto-accepted writes nothing.
  if (accept) {
    bool added = settings.change(
        [&](Settings& s) { return s.auto_accept.insert(taken->offer.peer_user_id).second; });
    if (added) settings.save();
  }
  emit_state(*this);
  return true;
}

void Engine::set_auto_accept(std::string_view user_id, bool enabled) {
  settings.change_and_save([&](Settings& s) {
    if (enabled)
      s.auto_accept.insert(std::string(user_id));
    else
      s.auto_accept.erase(std::string(user_id));
  });
  emit_state(*this);
}

}  // namespace tarvo::desktop
