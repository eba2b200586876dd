#include "tarvo/base/async/runtime.hpp"

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include <pthread.h>

namespace tarvo::base {

Runtime::Runtime(unsigned workers) : io_(static_cast<int>(std::max(1u, workers))), work_(asio::make_work_guard(io_)) {
  (void)blocking_pool();  // its threads start here, so they keep the process's own name
  threads_.reserve(workers);
  for (unsigned i = 0; i < std::max(1u, workers); ++i)
    threads_.emplace_back([this] {
      // Named so that profiles and debuggers tell the runtime from the blocking pool.
      ::pthread_setname_np(::pthread_self(), "tarvo-runtime");
      io_.run();
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// One worker: every connection's QUIC state lives on one strand anyway, and measured transfers ran
// about twice as fast on one worker as on eight, which spent their time handing work between
// threads; two workers still cost a third more time on many small files, in the node and in the
// desktop program alike. Long blocking work and relay websockets have threads of their own.
unsigned Runtime::default_workers() { return 1; }

asio::thread_pool& blocking_pool() {
  // Never destroyed: made before any runtime, it would otherwise be torn down after them at exit,
  // and a job still queued then holds work on a runtime that is already gone.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& ex) {
    // Both sides of a race ended at once, as when the task parked in it is aborted; asio keeps
    // only the first side's exception.
    return is_cancellation(ex.first_exception());
  } catch (...) {
    return false;
  }
}

void report_detached_failure(std::exception_ptr e) {
  if (is_cancellation(e)) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logger("tarvo_base::task")->error("task ended with an exception: {}", ex.what());
  } catch (...) {
    logger("tarvo_base::task")->error("task ended with an unknown exception");
  }
}

namespace detail {
void log_owned_task_failure(const std::string& owner, std::exception_ptr e) {
  if (!e || is_cancellation(e)) return;
  logger("tarvo_base::task")->error("a task of {} failed: {}", owner, task_failure(e).message());
}

Error task_failure(std::exception_ptr e) {
  if (is_cancellation(e)) return Error("task aborted", ErrorKind::aborted);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error::msg("task failed: {}", ex.what());
  } catch (...) {
    return Error("task failed");
  }
}
}  // namespace detail

}  // namespace tarvo::base
