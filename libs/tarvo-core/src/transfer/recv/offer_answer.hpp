#pragma once
// An offer until it is answered, with what it holds of the node meanwhile, and its decline.

#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/core/transfer/recv/peer_budget.hpp"
#include "tarvo/net/connection.hpp"

#include <optional>

namespace tarvo::core {

// What an offer holds until it is answered: the offer as decoded, its place among the open offers,
// the room of its frame, then its manifest's share of the node's bound. Move-only; `decline` takes
// it and lets go of all of it first, so that no way of declining keeps any of it while the sender
// goes.
struct HeldOffer {
  std::optional<FirstSenderMessage> message;
  std::optional<BudgetLease> place;  // among the open offers, until the offer is decided
  BudgetLease frame;  // the frame's bytes and its check, until the manifest's share counts them
  BudgetLease share;  // the manifest's share, from the size check on

  // The offer, once the message is known to be one.
  CompactOffer& offer() { return std::get<CompactOffer>(*message); }
};

DeclineReason busy();

// The engine's event for an offer answered: accepted, or declined for `declined`.
Event offer_answered(const OfferSummary& offer, std::optional<DeclineReason> declined);

// Lets go of `held`, tells the engine when it was told of the offer (`told`: the event first, as
// for every offer it answers), declines, and closes once the sender has read it (or the wait is
// over) with the code that says so: "retry" for a busy node, which the sender may ask again later,
// "failed" for every refusal.
base::Task<base::Result<void>> decline(net::Connection& conn, net::SendStream& send,
                                       DeclineReason reason, HeldOffer held,
                                       const ProtocolState& state,
                                       std::optional<OfferSummary> told = std::nullopt);

}  // namespace tarvo::core
