#include "engine/offer_handler.hpp"

namespace tarvo::desktop {

base::Task<core::OfferDecision> EngineOfferHandler::decide(net::EndpointId peer,
                                                           core::OfferSummary summary) {
  auto engine = engine_.lock();
  if (!engine) co_return core::OfferDecision::decline(core::DeclineReason::other("shutting down"));
  auto deciding = decide_offer(std::move(engine), peer, std::move(summary));
  co_return co_await std::move(deciding);
}

base::Task<core::OfferDecision> decide_offer(std::shared_ptr<Engine>, net::EndpointId,
                                             core::OfferSummary) {
  // Nobody is let in before the engine can tell who a sender is.
  co_return core::OfferDecision::decline({core::DeclineReason::Kind::not_authorized, {}});
}

}  // namespace tarvo::desktop
