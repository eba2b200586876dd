/*
 * Bridges the node's offer questions to the engine: each call first locks the weakly held engine,
 * then hands the offer to the offer decision or the sender check.
 */
#include "engine/offer_handler.hpp"

#include "engine/offer_decision.hpp"

namespace tarvo::desktop {

base::Task<core::OfferDecision> EngineOfferHandler::decide(net::EndpointId peer, core::OfferSummary summary,
                                                           core::OfferWaiting& waiting) {
  auto engine = engine_.lock();
  if (!engine) co_return core::OfferDecision::decline(core::DeclineReason::other("shutting down"));
  auto deciding = handle_incoming_offer(std::move(engine), peer, std::move(summary), waiting);
  co_return co_await std::move(deciding);
}

base::Task<bool> EngineOfferHandler::admits(net::EndpointId peer) {
  auto engine = engine_.lock();
  if (!engine) co_return true;  // the decision says why: the program is shutting down
  auto owning = sender_owner(std::move(engine), peer.to_string());
  // Admitted exactly when the sender has an owner, whether already known or vouched for by the
  // directory.
  co_return (co_await std::move(owning)).has_value();
}

}  // namespace tarvo::desktop
