#include "tarvo/core/transfer/protocol_state.hpp"

namespace tarvo::core {

// Retry wait by attempt number: 2 s for 0 to 5, 5 s up to 20, 15 s up to 40, and 30 s after that.
base::Clock::duration TransferTimings::default_backoff(std::uint32_t n) {
  using std::chrono::seconds;
  if (n < 6) return seconds(2);
  if (n <= 20) return seconds(5);
  if (n <= 40) return seconds(15);
  return seconds(30);
}

base::Task<bool> conclude_transfer(Transfer& transfer, TransferStatus outcome,
                                   const EventSender& events) {
  // Only a call whose conclude succeeds reports. The snapshot is taken afterwards, so it holds the
  // outcome, and any status other than completed is reported as failed.
  if (!transfer.conclude(std::move(outcome))) co_return false;
  auto snapshot = transfer_snapshot(transfer);
  Event told = snapshot.status.kind == TransferStatus::Kind::completed
                   ? Event{Event::TransferCompleted{std::move(snapshot)}}
                   : Event{Event::TransferFailed{std::move(snapshot)}};
  co_await send_event(events, std::move(told));
  co_return true;
}

}  // namespace tarvo::core
