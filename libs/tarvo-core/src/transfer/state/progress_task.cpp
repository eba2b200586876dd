/*
 * Sends a transfer's snapshot as a progress event on each tick until its status is terminal. The
 * two-argument form gets its ticks from a 300 ms interval, and spawn_progress_task starts the loop
 * in a task set.
 */
#include "transfer/state/progress_task.hpp"

#include "tarvo/base/async/time.hpp"

#include <chrono>

namespace tarvo::core {

namespace {

constexpr auto kProgressPeriod = std::chrono::milliseconds(300);

}  // namespace

base::Task<void> progress_task(std::shared_ptr<Transfer> transfer, EventSender events) {
  auto ex = co_await base::asio::this_coro::executor;
  base::Interval interval(ex, kProgressPeriod);
  auto reporting = progress_task(std::move(transfer), std::move(events),
                                 [&interval] { return interval.tick(); });
  // The loop is awaited inside this frame, so the interval that the tick lambda borrows by
  // reference outlives it.
  co_await std::move(reporting);
}

base::Task<void> progress_task(std::shared_ptr<Transfer> transfer, EventSender events,
                               ProgressTick tick) {
  for (;;) {
    co_await tick();
    // This check comes after each tick, so the first report arrives one period after the start.
    if (transfer->is_finished()) co_return;
    (void)events.try_send(Event{Event::TransferProgress{transfer_snapshot(*transfer)}});
  }
}

void spawn_progress_task(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                         EventSender events) {
  owner.spawn(progress_task(std::move(transfer), std::move(events)));
}

}  // namespace tarvo::core
