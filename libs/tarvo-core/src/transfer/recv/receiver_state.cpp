#include "transfer/recv/receiver_state.hpp"

#include "transfer/recv/receive_context.hpp"

namespace tarvo::core {

std::shared_ptr<ReceiveContext> ReceiverState::context_for(const TransferId& id,
                                                           const std::filesystem::path& dest) {
  std::lock_guard lock(mutex_);
  // Ended receives are dropped as new ones come in, so the map stays as small as what runs.
  std::erase_if(running_, [](const auto& entry) { return entry.second.expired(); });
  auto [from, to] = running_.equal_range(id);
  for (auto it = from; it != to; ++it)
    if (auto ctx = it->second.lock(); ctx && ctx->dest == dest) return ctx;
  auto ctx = std::make_shared<ReceiveContext>();
  ctx->dest = dest;
  ctx->sidecar_path = sidecar_path_for(dest, id);
  running_.emplace(id, ctx);
  return ctx;
}

}  // namespace tarvo::core
