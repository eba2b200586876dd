#pragma once
// What an offer's decision tells the receive side when it must wait for the user.

namespace tarvo::core {

// Offers being read and decided hold one of the node's few open-offer places; an offer that waits
// for the user's answer moves to a place among the waiting offers, which have a bound of their
// own. So senders nobody answers cannot shut out those that need no answer (the user's own
// devices, contacts accepted at once).
class OfferWaiting {
 public:
  virtual ~OfferWaiting() = default;
  // Moves the offer among the waiting ones; false when the node already holds its most waiting
  // offers, and the decision then declines as busy.
  virtual bool wait_for_answer() = 0;
};

}  // namespace tarvo::core
