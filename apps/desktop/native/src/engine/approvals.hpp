#pragma once
// The offers that wait for the user: added by the offer decision, answered by the user, withdrawn
// when their wait ends. `Engine::approve_offer` and `Engine::set_auto_accept` live beside them.

#include "engine/engine.hpp"

#include <cstdint>

namespace tarvo::desktop {

// Lists the record after removing every record with the same transfer id (whose waits then
// decline) and gives its serial. Emits nothing.
std::uint64_t add_pending(Engine& engine, PendingOffer offer);

// Withdraws the record with this serial, if it is still listed, and emits the state. A newer
// record with the same transfer id stays.
void dismiss_pending(Engine& engine, std::uint64_t serial);

}  // namespace tarvo::desktop
