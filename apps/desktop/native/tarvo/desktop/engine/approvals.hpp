#pragma once
// The offers that wait for the user: added by the offer decision, answered by the user, withdrawn
// when their wait ends or their sender is no longer trusted. `Engine::approve_offer` and
// `Engine::set_auto_accept` live beside them.

#include "tarvo/base/async/oneshot.hpp"
#include "tarvo/desktop/engine/engine_state.hpp"
#include "tarvo/desktop/engine/locked.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvo::desktop {

class Engine;

// A listed offer and the answer its wait receives (true accepts). Dropped unanswered, the answer
// declines the wait.
struct WaitingOffer {
  PendingOffer offer;
  base::OneShotSender<bool> answer;
};

class Approvals {
 public:
  // Lists the offer after removing every record with the same transfer id (whose waits then
  // decline), under a serial of its own, which it returns.
  std::uint64_t add(PendingOffer offer, base::OneShotSender<bool> answer);
  // Takes the record with this transfer id off the list; none when none waits.
  std::optional<WaitingOffer> take(std::string_view id);
  // Withdraws the record with this serial, if it is still listed. A newer record with the same
  // transfer id stays.
  void withdraw(std::uint64_t serial);
  // Takes every record that `drop` picks off the list in one hold, and hands them over: the
  // caller drops them, which ends their waits, once it has released its own locks.
  std::vector<WaitingOffer> withdraw_if(const std::function<bool(const PendingOffer&)>& drop);
  // The records in the order they came.
  std::vector<PendingOffer> list() const;

 private:
  Locked<std::vector<WaitingOffer>> waiting_;
  // Gives each record its own key, so that a wait withdraws only its own record.
  std::atomic<std::uint64_t> next_serial_{0};
};

// Whether the offer's sending device still belongs to the contact it came from.
bool sender_still_trusted(const Engine& engine, const PendingOffer& offer);
// Withdraws every waiting offer whose sender is no longer trusted (a refresh found the contact
// blocked or gone, or the device gone from them); their waits decline. Emits nothing: the caller
// emits the state it changed. Takes the account mirror's lock, then the approvals'.
void withdraw_untrusted_offers(Engine& engine);

}  // namespace tarvo::desktop
