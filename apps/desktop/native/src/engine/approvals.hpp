#pragma once
// The offers that wait for the user: added by the offer decision, answered by the user, withdrawn
// when their wait ends. `Engine::approve_offer` and `Engine::set_auto_accept` live beside them.

#include "tarvo/desktop/engine/engine.hpp"

#include <cstdint>

namespace tarvo::desktop {

// Lists the record after removing every record with the same transfer id (whose waits then
// decline) and gives its serial. Emits nothing.
std::uint64_t add_pending(Engine& engine, PendingOffer offer);

// Withdraws the record with this serial, if it is still listed, and emits the state. A newer
// record with the same transfer id stays.
void dismiss_pending(Engine& engine, std::uint64_t serial);

// Whether the offer's sending device still belongs to the contact it came from.
bool sender_still_trusted(const Engine& engine, const PendingOffer& offer);
// Withdraws every waiting offer whose sender is no longer trusted (a refresh found the contact
// blocked or gone, or the device gone from them); their waits decline. Emits nothing: the caller
// emits the state it changed. Takes `directory`, then `approvals`.
void withdraw_untrusted_offers(Engine& engine);

}  // namespace tarvo::desktop
