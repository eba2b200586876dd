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

}  // namespace tarvo::desktop
