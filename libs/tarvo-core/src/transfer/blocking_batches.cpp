/*
 * Jobs queue on a channel that run_batches drains; it runs everything gathered so far in one
 * blocking-pool call and then signals each job's oneshot.
 */
#include "transfer/blocking_batches.hpp"

#include "tarvo/base/async/runtime.hpp"

#include <vector>

namespace tarvo::core {

base::Task<bool> run_batched(const BatchSender& batches, std::function<void()> job) {
  auto [done_tx, done_rx] = base::make_oneshot<bool>();
  BatchItem item{std::move(job), std::move(done_tx)};
  const bool queued = co_await batches.send(std::move(item));
  if (!queued) co_return false;
  // An empty result means the oneshot's sender was dropped without sending, as when the batch
  // runner ended with this item unsent.
  auto done = co_await done_rx.wait();
  co_return done.has_value();
}

base::Task<base::Result<void>> run_batches(base::Receiver<BatchItem> items) {
  while (auto first = co_await items.recv()) {
    std::vector<BatchItem> batch;
    batch.push_back(std::move(*first));
    while (auto more = items.try_recv()) batch.push_back(std::move(*more));
    // batch is captured by reference, and awaiting running below keeps it alive until every job
    // has run.
    auto running = base::spawn_blocking([&batch] {
      for (auto& item : batch) item.job();
      return true;
    });
    (void)co_await std::move(running);
    for (auto& item : batch) item.done.send(true);
  }
  co_return base::Ok{};
}

}  // namespace tarvo::core
