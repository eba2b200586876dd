/*
 * Holds at most one cancellation token under a lock; stop takes it out before cancelling, so a
 * second stop finds nothing and does nothing.
 */
#include "tarvo/desktop/engine/presence_link.hpp"

namespace tarvo::desktop {

void PresenceLink::stop() {
  token_.with([](std::optional<base::CancellationToken>& stored) {
    if (auto stopping = std::exchange(stored, std::nullopt)) stopping->cancel();
  });
}

std::optional<base::CancellationToken> PresenceLink::current() const {
  return token_.with([](const std::optional<base::CancellationToken>& stored) { return stored; });
}

}  // namespace tarvo::desktop
