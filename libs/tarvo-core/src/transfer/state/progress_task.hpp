#pragma once
// Reports a transfer's snapshot every 300 ms until its status is terminal.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/core/transfer/state/event.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"

#include <functional>
#include <memory>

namespace tarvo::core {

// Sends TransferProgress without waiting (dropped when the channel is full or closed); sends no
// final snapshot: the terminal event comes from the task that ended the transfer.
base::Task<void> progress_task(std::shared_ptr<Transfer> transfer, EventSender events);

// The same with its own ticks: each report waits for `tick` (tests drive it by hand).
using ProgressTick = std::function<base::Task<void>()>;
base::Task<void> progress_task(std::shared_ptr<Transfer> transfer, EventSender events,
                               ProgressTick tick);

// Starts progress_task in the owner's set; once per record, by whoever got is_new.
void spawn_progress_task(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                         EventSender events);

}  // namespace tarvo::core
