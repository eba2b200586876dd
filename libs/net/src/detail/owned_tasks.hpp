#pragma once
// The background tasks of one owner (an endpoint, a router): a failure is logged as the task ends,
// and `close` returns only when every task has ended. A reaper in the set itself takes the
// results as they come, so finished tasks leave nothing behind.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/log.hpp"

#include <exception>
#include <memory>

namespace tarvo::net::detail {

class OwnedTasks {
 public:
  OwnedTasks(base::Executor ex, std::shared_ptr<spdlog::logger> log)
      : set_(std::make_shared<base::TaskSet<void>>(std::move(ex))), log_(std::move(log)) {
    set_->spawn(reap(set_));
  }
  OwnedTasks(const OwnedTasks&) = delete;
  OwnedTasks& operator=(const OwnedTasks&) = delete;

  void spawn(base::Task<void> task) { set_->spawn(logged(std::move(task), log_)); }

  // Asks every task to stop at its next wait and waits until all have ended.
  base::Task<void> close() {
    auto set = set_;
    set->abort_all();
    for (;;) {
      // Named first: GCC 12 destroys temporaries of a co_await inside a condition twice.
      auto joined = co_await set->join_next();
      if (!joined) break;
    }
  }

 private:
  static base::Task<void> logged(base::Task<void> task, std::shared_ptr<spdlog::logger> log) {
    std::exception_ptr failure;
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !base::is_cancellation(failure))
      log->error("background task failed: {}", base::detail::task_failure(failure));
  }

  // In the set itself, so the set is never empty while it waits; `close` aborts it with the rest.
  static base::Task<void> reap(std::shared_ptr<base::TaskSet<void>> set) {
    for (;;) {
      auto joined = co_await set->join_next();
      if (!joined) break;
    }
  }

  std::shared_ptr<base::TaskSet<void>> set_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace tarvo::net::detail
