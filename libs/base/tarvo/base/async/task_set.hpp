#pragma once
// A set of spawned tasks that is joined one result at a time; dropping the set aborts what is left.
// An owner's set of long-lived tasks is not joined one by one: a task that fails is logged at once
// under the owner's name, and `shutdown` stops them all and waits for their end.

#include "tarvo/base/async/waiters.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace tarvo::base {

namespace detail {
Error task_failure(std::exception_ptr e);
// Logs a task's exception under its owner's name; a cancellation is no failure and is not logged.
void log_owned_task_failure(const std::string& owner, std::exception_ptr e);
}

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(Executor ex) : ex_(std::move(ex)), s_(std::make_shared<State>()) {}
  // The long-lived tasks of `owner`: nothing is kept of a finished task, a failure is logged.
  TaskSet(Executor ex, std::string owner) : TaskSet(std::move(ex)) { s_->owner = std::move(owner); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(Task<T> task) {
    auto entry = std::make_shared<Entry>(new_strand(ex_));
    std::uint64_t id;
    bool closed;
    {
      std::lock_guard lock(s_->mutex);
      id = s_->next_id++;
      s_->running.emplace(id, entry);
      closed = s_->closed;
    }
    auto done = [s = s_, id](std::exception_ptr e, auto&&... value) {
      // The owner is fixed before the first spawn, so it is read without the lock.
      if (s->owner) detail::log_owned_task_failure(*s->owner, e);
      std::lock_guard lock(s->mutex);
      s->running.erase(id);
      if (!s->owner) {
        if (e)
          s->done.emplace_back(detail::task_failure(e));
        else
          s->done.emplace_back(std::forward<decltype(value)>(value)...);
      }
      s->waiters.wake_all();
    };
    asio::co_spawn(entry->strand, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(), std::move(done)));
    // A task spawned while the set shuts down stops at its first wait.
    if (closed) abort(entry);
  }

  // The next finished task's result (an aborted or throwing task gives an error); nullopt when the
  // set is empty.
  Task<std::optional<Result<T>>> join_next() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (!s->done.empty()) {
          std::optional<Result<T>> r(std::move(s->done.front()));
          s->done.pop_front();
          co_return r;
        }
        if (s->running.empty()) co_return std::nullopt;
      }
      co_await s->waiters.park(s, s->mutex,
                               [&] { return !s->done.empty() || s->running.empty(); });
    }
  }

  // Asks every running task to stop at its next wait; their results still come through join_next.
  void abort_all() {
    std::lock_guard lock(s_->mutex);
    for (const auto& running : s_->running) abort(running.second);
  }

  // Waits until every task has ended, dropping their results.
  Task<void> join_all() {
    for (;;) {
      auto next = co_await join_next();
      if (!next) co_return;
    }
  }

  // Aborts every task, also those spawned from now on, and waits until all have ended.
  Task<void> shutdown() {
    {
      std::lock_guard lock(s_->mutex);
      s_->closed = true;
    }
    abort_all();
    co_await join_all();
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->running.size() + s_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Entry {
    explicit Entry(Executor s) : strand(std::move(s)) {}
    Executor strand;
    asio::cancellation_signal signal;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Entry>> running;
    std::deque<Result<T>> done;
    detail::Waiters waiters;
    std::optional<std::string> owner;
    bool closed = false;
  };
  static void abort(std::shared_ptr<Entry> entry) {
    auto strand = entry->strand;
    asio::post(strand, [entry = std::move(entry)] { entry->signal.emit(asio::cancellation_type::all); });
  }
  Executor ex_;
  std::shared_ptr<State> s_;
};

}  // namespace tarvo::base
