#include "tarvo/desktop/engine/addr_publication.hpp"

namespace tarvo::desktop {

base::Task<void> publish_own_addr(std::shared_ptr<Engine> engine, net::PeerAddr addr) {
  engine->addr_to_publish.with([&](std::optional<net::PeerAddr>& slot) { slot = std::move(addr); });
  auto locking = engine->publishing.lock();
  auto held = co_await std::move(locking);
  auto latest = engine->addr_to_publish.with([](std::optional<net::PeerAddr>& slot) { return std::exchange(slot, std::nullopt); });
  // Taken already: an earlier holder sent this one, or a newer one.
  if (!latest) co_return;
  auto publishing = engine->client->publish_addr(std::move(*latest));
  (void)co_await std::move(publishing);
}

}  // namespace tarvo::desktop
