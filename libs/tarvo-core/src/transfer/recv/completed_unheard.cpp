/*
 * Answers a sender that offers again a receive already completed here but not confirmed. The
 * sender gets an Accept marking every file complete at full size, then a complete DoneAck after
 * its Done.
 */
#include "transfer/recv/completed_unheard.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/race.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/recv/file_phase.hpp"
#include "transfer/recv/run_sized.hpp"
#include "transfer/recv/sender_close.hpp"

namespace tarvo::core {

// All of these must hold: a transfer exists, it is a receive, it is from this peer, it is still
// flagged unconfirmed, and it has completed.
bool completed_unheard(const std::shared_ptr<Transfer>& t, const net::EndpointId& peer) {
  return t && t->direction() == Direction::receive && t->peer() == peer &&
         t->completion_unconfirmed.load() && t->status().kind == TransferStatus::Kind::completed;
}

base::Task<base::Result<void>> confirm_completed(net::Connection& conn, net::SendStream& send,
                                                 net::RecvStream& recv, HeldOffer held,
                                                 Transfer& transfer,
                                                 const TransferTimings& timings) {
  const auto& manifest = held.offer().manifest;
  auto encoding = run_sized(manifest.memory_bytes(), [&manifest] {
    return encode_accept(manifest.file_count(), [&](std::uint32_t i) {
      return AcceptEntry{i, manifest.file(i).size, true};
    });
  });
  // The encoding captures manifest by reference into held, so it is awaited before held is reset.
  auto accept = co_await std::move(encoding);
  auto place = std::move(held.place);
  held = HeldOffer();
  TARVO_CO_CHECK(co_await write_frame_body(send, std::move(accept)));
  auto reading = base::race(read_done(recv), base::sleep(timings.offer_arrival));
  auto done_or_late = co_await std::move(reading);
  // Index 1 means the sleep won the race, so no Done came within offer_arrival.
  if (done_or_late.index() == 1) co_return base::Error("no Done arrived in time");
  TARVO_CO_TRY(done, std::move(std::get<0>(done_or_late)));
  if (!done) co_return base::Error("protocol error on control stream");
  place.reset();
  ReceiverReply ack(DoneAck{true, {}});
  TARVO_CO_CHECK(co_await write_frame(send, ack));
  auto closing = await_sender_close(conn, kCloseDone, {}, timings.sender_close);
  const auto theirs = co_await std::move(closing);
  // Only a close with the done code clears the flag; any other outcome still returns Ok and leaves
  // the flag set for completed_unheard.
  if (theirs == kCloseDone.code) transfer.completion_unconfirmed = false;
  co_return base::Ok{};
}

}  // namespace tarvo::core
