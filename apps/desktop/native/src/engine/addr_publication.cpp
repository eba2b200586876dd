/*
 * Sends the engine's own peer address to the directory one request at a time, skipping addresses
 * that a newer one has replaced while waiting.
 */
#include "tarvo/desktop/engine/addr_publication.hpp"

#include "tarvo/desktop/engine/engine.hpp"

namespace tarvo::desktop {

base::Task<void> AddrPublication::publish(std::shared_ptr<core::DirectoryClient> client,
                                          net::PeerAddr addr) {
  // The address is parked before waiting for hold_, so only the newest waiting address survives.
  // For example, while x is being sent, y and then z are parked; the next holder takes and sends
  // z, and the last holder finds the slot empty.
  waiting_.with([&](std::optional<net::PeerAddr>& slot) { slot = std::move(addr); });
  auto locking = hold_.lock();
  auto held = co_await std::move(locking);
  auto latest = waiting_.with(
      [](std::optional<net::PeerAddr>& slot) { return std::exchange(slot, std::nullopt); });
  // Taken already: an earlier holder sent this one, or a newer one.
  if (!latest) co_return;
  auto publishing = client->publish_addr(std::move(*latest));
  (void)co_await std::move(publishing);
}

base::Task<void> publish_own_addr(std::shared_ptr<Engine> engine, net::PeerAddr addr) {
  auto publishing = engine->addr_publication.publish(engine->client, std::move(addr));
  co_await std::move(publishing);
}

}  // namespace tarvo::desktop
