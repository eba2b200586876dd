#pragma once
// What a sending exchange shows while nothing moves. A receiver that vanished leaves the
// connection open until its idle time-out, and until then the transfer looked active, its speed
// running down and its time left growing.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"

#include <memory>
#include <string_view>

namespace tarvo::core {

inline constexpr std::string_view kWaitingForReceiver = "waiting for the receiver";

// Runs beside an exchange from its accept to its end, which stops it. Once neither a byte nor a
// file has been counted for `stall`, the transfer waits for the receiver with a speed of 0; it is
// active again as soon as something moves.
base::Task<base::Result<void>> watch_send_stall(std::shared_ptr<Transfer> transfer,
                                                base::Clock::duration stall);

}  // namespace tarvo::core
