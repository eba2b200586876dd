/*
 * Polls the transfer's byte and file counters and sets its status to waiting for the receiver once
 * they stall, back to active when they move. The loop never returns, so it ends only when its
 * caller stops it.
 */
#include "transfer/send/send_stall.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarvo::core {

base::Task<base::Result<void>> watch_send_stall(std::shared_ptr<Transfer> transfer,
                                                base::Clock::duration stall) {
  // E.g. a 20 s stall looks every 5 s; a 20 ms stall would give 5 ms, raised to 10 ms.
  const auto look_every = std::max<base::Clock::duration>(stall / 4, std::chrono::milliseconds(10));
  auto counted = [&] {
    return std::pair(transfer->bytes_done.load(), transfer->files_done.load());
  };
  auto last = counted();
  auto last_moved = base::Clock::now();
  bool waiting = false;
  for (;;) {
    co_await base::sleep(look_every);
    if (auto now = counted(); now != last) {
      last = now;
      last_moved = base::Clock::now();
      // Active is set only on leaving a wait, not on every move.
      if (std::exchange(waiting, false)) transfer->set_status(TransferStatus::active());
    } else if (!waiting && base::Clock::now() - last_moved >= stall) {
      waiting = true;
      transfer->set_status(TransferStatus::waiting_for_peer(std::string(kWaitingForReceiver)));
      transfer->clear_speed();
    }
  }
}

}  // namespace tarvo::core
