#pragma once
// Ends a task's own task sets with it. A set that is merely dropped only asks its tasks to stop,
// and they would then outlive their owner (and a blocking job of theirs the runtime). Whichever
// way the body ends (a value, an exception, a cancellation), the sets are shut down and their tasks
// awaited before the outcome is passed on.

#include "tarvo/base/async/task_set.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>

namespace tarvo::base {

namespace detail {
inline Task<void> shut_down_each() { co_return; }

template <typename T, typename... Rest>
Task<void> shut_down_each(TaskSet<T>& first, Rest&... rest) {
  auto stopping = first.shutdown();
  co_await std::move(stopping);
  auto others = shut_down_each(rest...);
  co_await std::move(others);
}
}  // namespace detail

// The sets must outlive the body (make them in the caller and hand them to it by reference).
template <typename R, typename... T>
Task<R> ending_with(Task<R> body, TaskSet<T>&... sets) {
  std::optional<R> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  (sets.abort_all(), ...);
  // A cancelled task still waits for its own tasks, which were just asked to stop.
  co_await asio::this_coro::reset_cancellation_state();
  auto stopping = detail::shut_down_each(sets...);
  co_await std::move(stopping);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace tarvo::base
