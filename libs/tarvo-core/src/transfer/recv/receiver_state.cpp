/*
 * Builds one node's receive limits as shared budgets and hands out places in them. Offers first
 * take a place among the open ones, and a place among the waiting ones once their answer waits for
 * the user. The map of running receives lets every connection of one transfer into one folder find
 * the same context, as long as that context is alive and not retired.
 */
#include "tarvo/core/transfer/recv/receiver_state.hpp"

#include "transfer/recv/receive_context.hpp"

namespace tarvo::core {

namespace {

// One budget with a node total and a per-peer bound, plus the separate shares set aside for
// untrusted peers.
std::shared_ptr<PeerBudget> budget_of(std::uint64_t total, std::uint64_t per_peer,
                                      const UntrustedShare& untrusted) {
  return std::make_shared<PeerBudget>(
      BudgetBounds{total, per_peer, untrusted.total, untrusted.per_host, untrusted.per_network});
}

}  // namespace

// The stream buffer budget takes the same value as both its total and its per-peer bound, and has
// no untrusted share.
ReceiverState::ReceiverState(ReceiverLimits limits)
    : limits_(limits),
      open_offers_(
          budget_of(limits.open_offers, limits.open_offers_per_peer, limits.untrusted.open_offers)),
      waiting_offers_(budget_of(limits.waiting_offers, limits.waiting_offers_per_peer,
                                limits.untrusted.waiting_offers)),
      waiting_bytes_(budget_of(limits.waiting_offer_bytes, limits.waiting_offer_bytes_per_peer,
                               limits.untrusted.waiting_offer_bytes)),
      offer_bytes_(
          budget_of(limits.offer_bytes, limits.offer_bytes_per_peer, limits.untrusted.offer_bytes)),
      manifest_bytes_(budget_of(limits.manifest_bytes, limits.manifest_bytes_per_peer,
                                limits.untrusted.manifest_bytes)),
      stream_buffers_(
          std::make_shared<PeerBudget>(limits.stream_buffer_bytes, limits.stream_buffer_bytes)) {}

// Returns the lease only once it has grown by one place; when the node or this peer has no room
// left, the result is nothing.
std::optional<BudgetLease> ReceiverState::try_open_offer(const BudgetHolder& who) {
  BudgetLease place(open_offers_, who);
  if (!place.grow(1)) return std::nullopt;
  return place;
}

// Moves the offer from the open budget to the waiting one. A second call, once waiting, is true at
// once.
bool OfferSlot::wait_for_answer() {
  if (waiting_.held()) return true;
  BudgetHolder who = open_.holder();
  who.trusted = trusted_ && trusted_->contains(who.peer);
  BudgetLease place(receiver_.waiting_offers_, who);
  BudgetLease bytes(receiver_.waiting_bytes_, who);
  // Both the place and the manifest's bytes must fit before anything changes. On a failure the
  // local leases are dropped and the slot keeps its open place and manifest bytes.
  if (!place.grow(1) || !bytes.grow(manifest_.held())) return false;
  waiting_ = std::move(place);
  waiting_bytes_ = std::move(bytes);
  open_ = BudgetLease();
  manifest_ = BudgetLease();
  return true;
}

// Runs under the lock, so two connections of one transfer asking at once get the same context.
std::shared_ptr<ReceiveContext> ReceiverState::context_for(const TransferId& id, const std::filesystem::path& dest,
                                                           const net::EndpointId& peer) {
  std::lock_guard lock(mutex_);
  // Ended receives are dropped as new ones come in, so the map stays as small as what runs.
  std::erase_if(running_, [](const auto& entry) { return entry.second.expired(); });
  // Several entries may share an id: another destination, or a retired context that has not
  // expired yet.
  auto [from, to] = running_.equal_range(id);
  for (auto it = from; it != to; ++it)
    if (auto ctx = it->second.lock(); ctx && !ctx->retired.load() && ctx->dest == dest) return ctx;
  // None matched, so a new context starts here, sharing the node's stream budget.
  auto ctx = std::make_shared<ReceiveContext>();
  ctx->dest = dest;
  ctx->sidecar_path = sidecar_path_for(dest, id);
  ctx->stream_budget = stream_buffers_;
  ctx->peer = peer;
  running_.emplace(id, ctx);
  return ctx;
}

}  // namespace tarvo::core
