#include "transfer/state/path_watch.hpp"

#include "tarvo/base/async/race.hpp"
#include "transfer/state/classify_path.hpp"

namespace tarvo::core {

base::Task<void> path_watch_task(std::shared_ptr<Transfer> transfer,
                                 std::shared_ptr<const PathSource> connection) {
  // The connection tells of every change, so a switch to or from the relay counts from its moment
  // on instead of the next sample.
  for (;;) {
    if (transfer->cancel().is_cancelled()) co_return;
    transfer->set_path(classify_path(connection->paths()));
    if (transfer->is_finished()) co_return;
    auto woke = co_await base::race(
        base::race(connection->closed(), transfer->cancel().cancelled()), connection->changed());
    // Index 0: the connection closed; 1: the transfer was cancelled; 2: the paths changed.
    if (woke.index() != 2 || !std::get<2>(woke)) co_return;
  }
}

void spawn_path_watch(base::TaskSet<void>& owner, std::shared_ptr<Transfer> transfer,
                      std::shared_ptr<const PathSource> connection) {
  owner.spawn(path_watch_task(std::move(transfer), std::move(connection)));
}

}  // namespace tarvo::core
