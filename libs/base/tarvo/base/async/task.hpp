#pragma once
// Coroutine tasks on Boost.Asio. A task started from the runtime runs on a strand of its own, and
// the tasks it starts share that strand, so that a task and the helpers it races against never run
// at the same time on two threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace tarvo::base {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// The strand a new task runs on. Given a strand (the executor of the task that starts it), the
// new task shares it: a strand made on top of it would run every handler through it anyway, and
// such strands nested one level deeper with every start and allocated on every copy. Given the
// io_context's executor, a new strand on that concrete executor, small enough to sit inside
// Executor without an allocation.
inline Executor new_strand(const Executor& ex) {
  using Io = asio::io_context::executor_type;
  if (ex.target<asio::strand<Io>>() != nullptr || ex.target<asio::strand<Executor>>() != nullptr) return ex;
  if (const auto* io = ex.target<Io>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// Starts a task that nobody joins; an escaping exception is a programming error and is reported.
void report_detached_failure(std::exception_ptr e);

template <typename T>
void spawn(const Executor& ex, Task<T> task) {
  asio::co_spawn(new_strand(ex), std::move(task), [](std::exception_ptr e, auto&&...) {
    if (e) report_detached_failure(e);
  });
}

inline void spawn(const Executor& ex, Task<void> task) {
  asio::co_spawn(new_strand(ex), std::move(task), [](std::exception_ptr e) {
    if (e) report_detached_failure(e);
  });
}

// True when the exception is the one a cancelled wait throws.
bool is_cancellation(std::exception_ptr e);

}  // namespace tarvo::base
