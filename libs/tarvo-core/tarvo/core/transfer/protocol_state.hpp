#pragma once
// What the node's protocol handler, its send operation and every receive task share.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/core/transfer/offer_waiting.hpp"
#include "tarvo/core/transfer/recv/receiver_state.hpp"
#include "tarvo/core/transfer/recv/record_claims.hpp"
#include "tarvo/core/transfer/state/event.hpp"
#include "tarvo/core/transfer/state/transfer_registry.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/trusted_peers.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tarvo::core {

// What the receive side tells the application about an offer.
struct OfferSummary {
  std::string root_name;
  std::optional<std::string> offer_text;
  net::EndpointId peer;
  TransferId transfer_id{};
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
};

struct OfferDecision {
  struct Accept {
    std::filesystem::path dest;
  };
  struct Decline {
    DeclineReason reason;
  };
  std::variant<Accept, Decline> choice;

  static OfferDecision accept(std::filesystem::path dest) { return {Accept{std::move(dest)}}; }
  static OfferDecision decline(DeclineReason reason) { return {Decline{std::move(reason)}}; }
};

// The application's answer to an offer. Called from any runtime thread, several at once; the
// receive task may drop the operation unfinished, and the implementation then withdraws whatever
// it set up for the offer. One that asks the user first says so through `waiting`, which outlives
// the operation.
class OfferHandler {
 public:
  virtual ~OfferHandler() = default;
  virtual base::Task<OfferDecision> decide(net::EndpointId peer, OfferSummary summary, OfferWaiting& waiting) = 0;
  // Whether offers from `peer` can be taken at all, as far as its id tells: false when `decide`
  // would refuse it as not authorized whatever it offers. Asked for a sender that is not trusted
  // once the start of its offer has come, so that an offer that will be refused is not read whole.
  virtual base::Task<bool> admits(net::EndpointId /*peer*/) { co_return true; }
};

// The waits of the transfer protocol, replaceable so that tests need not sit through them.
struct TransferTimings {
  // The pause before the next attempt, by the attempt count.
  std::function<base::Clock::duration(std::uint32_t)> backoff = default_backoff;
  // How long an interrupted receive waits for its sender.
  base::Clock::duration sender_return = std::chrono::seconds(600);
  // How long a receiver waits for a new connection's offer to arrive whole.
  base::Clock::duration offer_arrival = std::chrono::seconds(30);
  // How long a file stream may go without a byte before the receiver gives it up.
  base::Clock::duration stream_stall = std::chrono::seconds(60);
  // How long a receive that has said its last word (a decline, the DoneAck) waits for the sender
  // to close the connection, so that the word arrives, before it closes the connection itself.
  base::Clock::duration sender_close = std::chrono::seconds(10);
  // How long a receive whose control stream broke waits for the connection's close, which says
  // whether the sender cancelled or failed. A sender closes before it lets go of its streams, so
  // this covers only a close that comes in a later packet.
  base::Clock::duration sender_close_grace = std::chrono::milliseconds(500);
  // How long a sender's exchange may move nothing before the transfer says it waits for the
  // receiver. A receiver that vanished leaves the connection open until its idle time-out.
  base::Clock::duration send_stall = std::chrono::seconds(10);

  static base::Clock::duration default_backoff(std::uint32_t attempts);
};

// File streams a sender keeps going at once on one connection. Each file costs the receiver's
// verdict a round trip, so with small files the number in flight, not the bytes, set the rate:
// four kept both sides' runtime idle half the time, and thirty-two against sixteen fill the
// batches of reads and stores so that both sides switch threads a quarter less often per file.
// Large files are bounded by the connection's windows whatever this is.
inline constexpr std::uint64_t kParallelFiles = 32;

struct ProtocolState {
  net::EndpointId own_id;
  std::shared_ptr<OfferHandler> offer_handler;
  EventSender events;
  TransferRegistry transfers;
  std::uint64_t parallel_files = kParallelFiles;
  TransferTimings timings;
  // The node's transfer tasks beside the connections' own: send tasks, progress reporters, path
  // watches. The node stops them and waits for them when it shuts down.
  std::shared_ptr<base::TaskSet<void>> tasks;
  std::shared_ptr<ReceiverState> receiver = std::make_shared<ReceiverState>();
  // The resume records that receives take up, and that waits for a sender discard.
  std::shared_ptr<RecordClaims> records = std::make_shared<RecordClaims>();
  // The peers the application trusts (its own devices, its contacts').
  std::shared_ptr<const net::TrustedPeers> trusted = std::make_shared<net::TrustedPeers>();
};

// Final events wait for room; a channel whose receiver is gone is ignored. Callers pass a named
// event: GCC 12 destroys some temporaries of a co_await expression twice, so none are made there.
inline base::Task<void> send_event(const EventSender& events, Event&& event) {
  Event owned = std::move(event);
  auto sending = events.send(std::move(owned));
  (void)co_await std::move(sending);
}

// Ends the transfer with `outcome` (`Transfer::conclude`) and tells the engine: TransferCompleted
// for a completion, TransferFailed for a failure and for a cancel, whose status says "cancelled".
// Nothing when the transfer had ended already; true when this call ended it.
base::Task<bool> conclude_transfer(Transfer& transfer, TransferStatus outcome,
                                   const EventSender& events);

// Progress and log events are offered without waiting.
inline void offer_event(const EventSender& events, Event event) {
  (void)events.try_send(std::move(event));
}

}  // namespace tarvo::core
