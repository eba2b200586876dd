#pragma once
// A condition for coroutines that all run on one strand: `wait` parks until the next
// `notify_all`. Used only on the endpoint's strand, so it needs no lock.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <list>

namespace tarvo::net::detail {

namespace asio = boost::asio;

class StrandNotify {
 public:
  // Throws operation_aborted when the waiting operation is cancelled, like any Asio wait.
  base::Task<void> wait() {
    // Kept out of the initializer: GCC 12 destroys temporaries of an initializer that holds a
    // co_await twice.
    const auto ex = co_await asio::this_coro::executor;
    Waiter w{asio::steady_timer(ex, asio::steady_timer::time_point::max())};
    auto it = waiters_.insert(waiters_.end(), &w);
    co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!w.woken) {
      waiters_.erase(it);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  void notify_all() {
    for (Waiter* w : waiters_) {
      w->woken = true;
      w->timer.cancel();
    }
    waiters_.clear();
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool woken = false;
  };
  std::list<Waiter*> waiters_;
};

}  // namespace tarvo::net::detail
