#pragma once
// The engine's answer to incoming offers, as the node asks for it. It holds the engine weakly, so
// the node does not keep the engine alive.

#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

class EngineOfferHandler final : public core::OfferHandler {
 public:
  explicit EngineOfferHandler(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}
  // Declines with "shutting down" once the engine is gone.
  base::Task<core::OfferDecision> decide(net::EndpointId peer, core::OfferSummary summary,
                                         core::OfferWaiting& waiting) override;
  // A sender the decision would refuse as not authorized, told by the same check it starts with.
  base::Task<bool> admits(net::EndpointId peer) override;

 private:
  std::weak_ptr<Engine> engine_;
};

}  // namespace tarvo::desktop
