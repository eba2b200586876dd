#pragma once
// The asynchronous runtime: one io_context run by worker threads, and a separate pool for blocking
// work (file-system walks, hashing of whole files) so that it never stalls the workers.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <type_traits>
#include <vector>

namespace tarvo::base {

class Runtime {
 public:
  explicit Runtime(unsigned workers = default_workers());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }

  // Runs a task to its end from a thread outside the runtime and hands back its value or exception.
  template <typename T>
  T block_on(Task<T> task) {
    return asio::co_spawn(new_strand(executor()), std::move(task), asio::use_future).get();
  }

  // Stops the workers; tasks that have not finished are dropped at their next wait.
  void shutdown();

  static unsigned default_workers();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process-wide blocking pool.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
template <typename F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The awaitable is built in a named local: GCC 12 destroys temporaries of a co_return co_await
  // expression twice.
  // The job is not cancellable: a cancelled caller waits for it (it may use the caller's
  // locals), and the caller's cancellation must not reach the pool, where Asio would throw it.
  auto work = asio::co_spawn(
      blocking_pool(), [f = std::move(f)]() mutable -> Task<R> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(work);
}

}  // namespace tarvo::base
