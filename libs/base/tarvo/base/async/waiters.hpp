#pragma once
// Completion handlers parked under their owner's mutex until woken or cancelled. The building block
// of the channel, the one-shot, the wake signal, the cancellation token and the task set.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvo::base::detail {

class Waiters {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  // Wakes every parked waiter; each checks its condition again under the owner's mutex.
  // Call with the owner's mutex held.
  void wake_all() {
    for (auto& e : list_)
      if (e->handler) complete(take(*e), e->executor, {});
    list_.clear();
  }

  bool empty() const { return list_.empty(); }

  // Waits until woken, unless `ready()` (checked under `mutex`) already holds. Completes with
  // operation_aborted (thrown, under use_awaitable) when the waiter's cancellation slot fires; a woken waiter re-checks its
  // condition, so a wake that races a cancellation is never lost for the others.
  template <typename Ready, typename Token = const asio::use_awaitable_t<>&>
  auto park(std::shared_ptr<void> keep, std::mutex& mutex, Ready ready,
            Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, keep = std::move(keep), &mutex, ready = std::move(ready)](auto handler) mutable {
          Executor ex = asio::get_associated_executor(handler, asio::system_executor());
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            complete(Handler(std::move(handler)), ex, {});
            return;
          }
          auto entry = std::make_shared<Entry>();
          entry->executor = ex;
          // The type-erased handler puts its own cancellation state on the slot it was given, so
          // the cancellation handler goes on the slot it offers in turn.
          entry->handler.emplace(std::move(handler));
          auto slot = asio::get_associated_cancellation_slot(*entry->handler);
          if (slot.is_connected()) {
            slot.assign([this, keep, &mutex, weak = std::weak_ptr<Entry>(entry)](
                            asio::cancellation_type) {
              std::unique_lock guard(mutex);
              auto e = weak.lock();
              if (!e || !e->handler) return;
              auto h = take(*e);
              list_.remove(e);
              guard.unlock();
              complete(std::move(h), e->executor, asio::error::operation_aborted);
            });
          }
          list_.push_back(std::move(entry));
        },
        token);
  }

 private:
  struct Entry {
    std::optional<Handler> handler;
    Executor executor;
  };

  static Handler take(Entry& e) {
    Handler h = std::move(*e.handler);
    e.handler.reset();
    return h;
  }

  // Runs the handler on its own executor, never inline, with its cancellation slot released first.
  static void complete(Handler h, const Executor& ex, boost::system::error_code ec) {
    asio::post(ex, [h = std::move(h), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }

  std::list<std::shared_ptr<Entry>> list_;
};

}  // namespace tarvo::base::detail
