/*
 * Builds the engine's event for an answered offer and runs the decline path: it releases what the
 * offer held, reports the offer if the engine was told of it, writes the Decline frame, and then
 * waits for the sender to close.
 */
#include "transfer/recv/offer_answer.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/hex.hpp"
#include "tarvo/core/transfer/state/decline_reason_text.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/recv/sender_close.hpp"

namespace tarvo::core {

DeclineReason busy() { return {DeclineReason::Kind::busy, {}}; }

Event offer_answered(const OfferSummary& offer, std::optional<DeclineReason> declined) {
  const bool accepted = !declined;
  return {Event::IncomingOffer{base::hex_encode(offer.transfer_id), offer.peer.to_string(),
                               offer.root_name, offer.total_bytes, offer.total_files, accepted,
                               std::move(declined)}};
}

base::Task<base::Result<void>> decline(net::Connection& conn, net::SendStream& send,
                                       DeclineReason reason, HeldOffer held,
                                       const ProtocolState& state,
                                       std::optional<OfferSummary> told) {
  // Assigning an empty HeldOffer releases the place and the leases now, before any await, so a
  // slow sender holds none of the node's bounds.
  held = HeldOffer();
  if (told) {
    auto declined = offer_answered(*told, reason);
    co_await send_event(state.events, std::move(declined));
  }
  // The close code and text are taken before `reason` is moved into the reply.
  const auto& code = reason.kind == DeclineReason::Kind::busy ? kCloseRetry : kCloseFailed;
  const auto detail = decline_reason_text(reason);
  ReceiverReply reply(Decline{std::move(reason)});
  TARVO_CO_CHECK(co_await write_frame(send, reply));
  auto closing = await_sender_close(conn, code, detail, state.timings.sender_close);
  (void)co_await std::move(closing);
  co_return base::Ok{};
}

}  // namespace tarvo::core
