#pragma once
// Small jobs for the blocking pool that share their trips: a job handed in while a batch runs
// goes with the next batch. The small files of one connection are read (sending) and stored
// (receiving) this way, so a burst of small files costs one hand-off to the pool and back per
// batch instead of one per file: those hand-offs (a wake-up of a pool thread and one of the
// runtime's) were the largest cost left per small file.

#include "tarvo/base/async/channel.hpp"
#include "tarvo/base/async/oneshot.hpp"
#include "tarvo/base/error.hpp"

#include <functional>

namespace tarvo::core {

struct BatchItem {
  // Owns everything it touches: the one who handed it in may be gone when it runs.
  std::function<void()> job;
  base::OneShotSender<bool> done;
};
using BatchSender = base::Sender<BatchItem>;

// Runs `job` on the blocking pool in the next batch; false when the batches ended first (the job
// may or may not have run then).
base::Task<bool> run_batched(const BatchSender& batches, std::function<void()> job);

// Runs batches until every sender is gone.
base::Task<base::Result<void>> run_batches(base::Receiver<BatchItem> items);

}  // namespace tarvo::core
