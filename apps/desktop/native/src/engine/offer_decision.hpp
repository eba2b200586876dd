#pragma once
// Who may send to this device, into which folder, and whether the user must be asked first.

#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

// The decision on one offer. Never fails: every problem is a decline. An offer that must wait
// for the user takes a place among the node's waiting offers through `waiting` (declined as busy
// when there is none) and is listed among the approvals until it is answered or its sender goes
// away.
base::Task<core::OfferDecision> handle_incoming_offer(std::shared_ptr<Engine> engine, net::EndpointId peer,
                                                      core::OfferSummary summary, core::OfferWaiting& waiting);

}  // namespace tarvo::desktop
