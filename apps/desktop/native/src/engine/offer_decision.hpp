#pragma once
// Who may send to this device, into which folder, and whether the user must be asked first.

#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

// Who owns the sender with this device id: a known device, or one the directory vouches for when
// asked (a refusal is remembered for the retry time, and the sender is not asked about again
// within it); none for anyone else. Every offer's decision starts here, and a sender without an
// owner is refused as not authorized.
base::Task<std::optional<DeviceOwner>> sender_owner(std::shared_ptr<Engine> engine,
                                                    std::string device_id);

// The decision on one offer. Never fails: every problem is a decline. An offer that must wait
// for the user takes a place among the node's waiting offers through `waiting` (declined as busy
// when there is none) and is listed among the approvals until it is answered or its sender goes
// away.
base::Task<core::OfferDecision> handle_incoming_offer(std::shared_ptr<Engine> engine, net::EndpointId peer,
                                                      core::OfferSummary summary, core::OfferWaiting& waiting);

}  // namespace tarvo::desktop
