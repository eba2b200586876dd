#include "transfer/state/path_watch.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"
#include "transfer/state/classify_path.hpp"

#include <chrono>

namespace tarvo::core {

namespace {

constexpr auto kPathWatchPeriod = std::chrono::milliseconds(500);

}  // namespace

base::Task<void> path_watch_task(std::shared_ptr<Transfer> transfer,
                                 std::shared_ptr<const PathSource> connection) {
  base::Interval interval(co_await base::asio::this_coro::executor, kPathWatchPeriod);
  for (;;) {
    auto woke = co_await base::race(
        base::race(connection->closed(), transfer->cancel().cancelled()), interval.tick());
    // Index 0: the connection closed; 1: the transfer was cancelled; 2: a tick.
    if (woke.index() != 2) co_return;
    transfer->set_path(classify_path(connection->paths()));
    if (transfer->is_finished()) co_return;
  }
}

void spawn_path_watch(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                      std::shared_ptr<const PathSource> connection) {
  owner.spawn(path_watch_task(std::move(transfer), std::move(connection)));
}

}  // namespace tarvo::core
